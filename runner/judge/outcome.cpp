/*
 * Sorts outcomes into the words and classes that reports use. The switch in meaning() is the
 * basis: verdict_word() and plain() pick from four entries by its value, while outcome_word()
 * keeps all six outcomes apart.
 */
#include "judge/outcome.h"

namespace zrun {

const char* outcome_word(Outcome outcome) {
  switch (outcome) {
    case Outcome::pass:
      return "pass";
    case Outcome::fail:
      return "fail";
    case Outcome::skip:
      return "skip";
    case Outcome::xfail:
      return "xfail";
    case Outcome::xpass:
      return "xpass";
    case Outcome::not_run:
      return "not run";
  }
  return "?";
}

Meaning meaning(Outcome outcome) {
  switch (outcome) {
    case Outcome::pass:
    case Outcome::xfail:
    case Outcome::xpass:
      return Meaning::pass;
    case Outcome::fail:
      return Meaning::fail;
    case Outcome::skip:
      return Meaning::skip;
    case Outcome::not_run:
      break;
  }
  return Meaning::missing;
}

const char* verdict_word(Outcome outcome) {
  return word_for(outcome, {"PASS", "FAIL", "SKIP", "NOTRUN"});
}

Outcome plain(Outcome outcome) {
  // Indexed by Meaning, so the order must follow that enum: not_run means missing, index 3, and
  // becomes fail.
  constexpr std::array<Outcome, 4> PLAIN = {Outcome::pass, Outcome::fail, Outcome::skip,
                                            Outcome::fail};
  return PLAIN[static_cast<size_t>(meaning(outcome))];
}

}  // namespace zrun
