/*
 * Words and throws the errors for indices outside a vector or matrix.
 */
#include "runtime/matrix.hpp"

namespace vess {

void raise_index_error(std::size_t index, std::size_t size) {
    throw RuntimeError("Index exceeds matrix dimensions: index " + std::to_string(index) +
                       " of a vector with " + std::to_string(size) + " entries.");
}

// Indices appear as the caller passed them, counted from 1: row 4 of a 3 x 2 matrix gives "(4, 1)
// of a 3 x 2 matrix."
void raise_index_error(std::size_t row, std::size_t col, std::size_t rows, std::size_t cols) {
    throw RuntimeError("Index exceeds matrix dimensions: (" + std::to_string(row) + ", " +
                       std::to_string(col) + ") of a " + std::to_string(rows) + " x " + std::to_string(cols) +
                       " matrix.");
}

} // namespace vess
