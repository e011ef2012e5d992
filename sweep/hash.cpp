/*
 * Computes 64-bit FNV-1a hashes of byte strings and files and writes them as fixed-width hex text.
 */
#include "sweep/hash.hpp"

#include "runtime/error.hpp"

#include <fstream>
#include <iterator>

namespace vess::sweep {

// The state carries over between calls, so adding a text in pieces gives the same hash as adding
// it whole; file_hash depends on this.
void Fnv1a64::add(std::string_view bytes) {
    for (unsigned char c : bytes) {
        h_ ^= c;
        h_ *= 0x100000001b3ull;
    }
}

std::string Fnv1a64::hex() const { return hex64(h_); }

std::uint64_t fnv1a64(std::string_view bytes) {
    Fnv1a64 h;
    h.add(bytes);
    return h.value();
}

std::string hex64(std::uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string s(16, '0');
    // Filled from the last digit backwards, so leading zeros stay.
    for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = digits[v & 0xf];
    return s;
}

std::string file_hash(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError(path.string() + ": cannot be read");
    Fnv1a64 h;
    char buffer[1 << 16];
    // The final read comes up short and ends the loop, but its bytes still count through gcount.
    while (in) {
        in.read(buffer, sizeof buffer);
        h.add(std::string_view(buffer, static_cast<std::size_t>(in.gcount())));
    }
    return h.hex();
}

} // namespace vess::sweep
