#pragma once
// FNV-1a, 64 bits: the fingerprint of designs, description files and
// options written into a sweep table's header. Not a cryptographic hash;
// it tells a changed input from an unchanged one.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vess::sweep {

class Fnv1a64 {
public:
    void add(std::string_view bytes);
    std::uint64_t value() const { return h_; }
    std::string hex() const; // 16 lower-case hex digits

private:
    std::uint64_t h_ = 0xcbf29ce484222325ull;
};

std::uint64_t fnv1a64(std::string_view bytes);
std::string hex64(std::uint64_t v);
// The hash of a file's bytes; raises InputError when it cannot be read.
std::string file_hash(const std::filesystem::path& path);

} // namespace vess::sweep
