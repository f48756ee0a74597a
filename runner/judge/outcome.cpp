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

const char* verdict_word(Outcome outcome) {
  switch (plain(outcome)) {
    case Outcome::pass:
      return "PASS";
    case Outcome::skip:
      return "SKIP";
    default:
      return outcome == Outcome::not_run ? "NOTRUN" : "FAIL";
  }
}

Outcome plain(Outcome outcome) {
  switch (outcome) {
    case Outcome::pass:
    case Outcome::xfail:
    case Outcome::xpass:
      return Outcome::pass;
    case Outcome::skip:
      return Outcome::skip;
    case Outcome::fail:
    case Outcome::not_run:
      return Outcome::fail;
  }
  return Outcome::fail;
}

}  // namespace zrun
