// The compressions kernels and their modules come in: gzip (arm64 and
// riscv64 images, .ko.gz), xz (.ko.xz) and zstd (.ko.zst). Each gives the
// data decompressed, or nothing when it is not of that kind, is damaged, or
// would come to more than max_size bytes (a bound against a bomb).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zrun {

std::optional<std::string> gunzip(const std::string& data, size_t max_size);
std::optional<std::string> unxz(const std::string& data, size_t max_size);
std::optional<std::string> unzstd(const std::string& data, size_t max_size);

}  // namespace zrun
