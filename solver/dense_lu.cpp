/*
 * Computes I - cJ in place, reduces it to LU factors with row exchanges, and solves against
 * several right-hand sides. Up to 64 rows, control goes through bit masks that say which entries
 * may be nonzero; larger matrices take plain loops over the entire array. Both routes end by
 * turning the factors into compact per-column lists, and the solves read those lists and not the
 * matrix. A factorisation therefore has to come before a solve, and each new one overwrites the
 * factors, pivots and lists of the last. Scratch arrays are members sized once in the constructor,
 * so one object cannot factor on two threads at once.
 */
#include "solver/dense_lu.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vess::ndf {
namespace {

using Mask = std::uint64_t;
constexpr Eigen::Index kMaskBits = 64;

// The index must stay in 0..63, since shifting a 64-bit value by 64 is undefined; a full 64-row
// mask is therefore built separately as ~0.
constexpr Mask bit(Eigen::Index i) { return Mask{1} << i; }
// Bits 0 .. i-1, and bits i+1 .. n-1 of an n-bit mask.
constexpr Mask bits_below(Eigen::Index i) { return bit(i) - 1; }
// With i = 1 and all = 0b1111, bits 0 and 1 are removed and 0b1100 is left.
constexpr Mask bits_above(Eigen::Index i, Mask all) { return all & ~bits_below(i) & ~bit(i); }

// Calls f(i) for every set bit i of m, lowest first.
template <class F>
inline void each_bit(Mask m, F&& f) {
    // m &= m - 1 clears the lowest set bit, so 0b1010 gives 1, then 3. The mask is taken by value,
    // so f may change the mask it came from without disturbing the walk.
    for (; m != 0; m &= m - 1) f(static_cast<Eigen::Index>(std::countr_zero(m)));
}

} // namespace

void ColumnMasks::of(const Eigen::MatrixXd& J) {
    const Eigen::Index n = J.rows();
    cols.clear();
    if (n > kMaskBits) return;
    cols.resize(static_cast<std::size_t>(J.cols()));
    for (Eigen::Index j = 0; j < J.cols(); ++j) {
        const double* cj = J.data() + j * n;
        Mask m = 0;
        Eigen::Index i = 0;
#ifdef __SSE2__
        // Two entries at a time; "not equal" holds for NaN as != does.
        const __m128d zero = _mm_setzero_pd();
        // Each compare yields two bits, shifted to rows i and i + 1. With n = 5 the pairs start at
        // 0 and 2, and the scalar loop below takes row 4.
        for (; i + 2 <= n; i += 2)
            m |= static_cast<Mask>(_mm_movemask_pd(_mm_cmpneq_pd(_mm_loadu_pd(cj + i), zero))) << i;
#endif
        for (; i < n; ++i) m |= static_cast<Mask>(cj[i] != 0.0) << i;
        cols[static_cast<std::size_t>(j)] = m;
    }
}

// Both entry lists get room for n * n entries, so listing can write by index without a bounds
// check however much fill occurs.
DenseLU::DenseLU(Eigen::Index n)
    : a_(n, n), piv_(static_cast<std::size_t>(n)), diag_(static_cast<std::size_t>(n)),
      lower_start_(static_cast<std::size_t>(n) + 1), upper_start_(static_cast<std::size_t>(n) + 1),
      lower_(static_cast<std::size_t>(n * n)), upper_(static_cast<std::size_t>(n * n)),
      rows_(static_cast<std::size_t>(n)) {
    swaps_.reserve(static_cast<std::size_t>(n));
    if (n <= kMaskBits) {
        col_.resize(static_cast<std::size_t>(n));
        row_.resize(static_cast<std::size_t>(n));
        own_.cols.reserve(static_cast<std::size_t>(n));
    }
}

bool DenseLU::factor_shifted(const Eigen::MatrixXd& J, double c, const ColumnMasks* pattern) {
    const Eigen::Index n = a_.rows();
    if (n > kMaskBits) return factor_shifted_dense(J, c);
    // A pattern whose column count differs from n is ignored and the masks are read from J
    // instead.
    if (!pattern || pattern->cols.size() != static_cast<std::size_t>(n)) {
        own_.of(J);
        pattern = &own_;
    }
    return factor_on_masks(J, c, pattern->cols.data());
}

bool DenseLU::factor_shifted_dense(const Eigen::MatrixXd& J, double c) {
    const Eigen::Index n = a_.rows();
    double* A = a_.data();
    const double* Jd = J.data();
    // These loops write nonzeros without updating col_, so the next masked run must clear the
    // entire array rather than trust the old masks.
    masks_hold_a_ = false;
    for (Eigen::Index i = 0; i < n * n; ++i) A[i] = -c * Jd[i];
    for (Eigen::Index i = 0; i < n; ++i) A[i * n + i] += 1.0;
    bool ok = true;
    for (Eigen::Index k = 0; k < n; ++k) {
        double* ck = A + k * n;
        Eigen::Index p = k;
        double best = std::fabs(ck[k]);
        for (Eigen::Index i = k + 1; i < n; ++i) {
            const double v = std::fabs(ck[i]);
            // The strict comparison keeps the topmost row on ties. A NaN already in best is never
            // replaced, and the finiteness test below then rejects it.
            if (v > best) {
                best = v;
                p = i;
            }
        }
        piv_[static_cast<std::size_t>(k)] = p;
        // Entire rows are exchanged, including multipliers already stored to the left. That is
        // what lets a solve apply all the exchanges first and only then eliminate.
        if (p != k)
            for (Eigen::Index j = 0; j < n; ++j) std::swap(A[j * n + k], A[j * n + p]);
        const double d = ck[k];
        // A failed pivot skips its elimination but not the remaining steps, so every piv_ entry is
        // still set and the lists are still built.
        if (d == 0.0 || !std::isfinite(d)) {
            ok = false;
            continue;
        }
        const double inv = 1.0 / d;
        // The rows of column k's multipliers that are not zero.
        std::size_t nrows = 0;
        for (Eigen::Index i = k + 1; i < n; ++i) {
            ck[i] *= inv;
            if (ck[i] != 0.0) rows_[nrows++] = i;
        }
        if (nrows == 0) continue;
        for (Eigen::Index j = k + 1; j < n; ++j) {
            double* cj = A + j * n;
            const double akj = cj[k];
            if (akj != 0.0)
                for (std::size_t r = 0; r < nrows; ++r) {
                    const Eigen::Index i = rows_[r];
                    cj[i] -= ck[i] * akj;
                }
        }
    }
    list_nonzeros();
    return ok;
}

// The dense loops above restricted to the masks. The zeros outside them
// may differ in sign from the dense loops' (-c times a zero of J is -0);
// no result depends on the sign of a zero: every loop skips zeros by
// value, the pivot search compares magnitudes and a zero pivot fails.
bool DenseLU::factor_on_masks(const Eigen::MatrixXd& J, double c, const Mask* jcols) {
    const Eigen::Index n = a_.rows();
    double* A = a_.data();
    const double* Jd = J.data();
    Mask* col = col_.data();
    Mask* row = row_.data();
    const Mask all = n == kMaskBits ? ~Mask{0} : bit(n) - 1;
    // Outside the masks of the last factorisation A holds zeros already.
    if (masks_hold_a_)
        for (Eigen::Index j = 0; j < n; ++j) {
            // col still describes the previous factorisation here, so this clearing has to run
            // before the loop below overwrites it.
            double* aj = A + j * n;
            each_bit(col[j], [&](Eigen::Index i) { aj[i] = 0.0; });
        }
    else
        std::fill(A, A + n * n, 0.0);
    masks_hold_a_ = true;
    std::fill(row, row + n, Mask{0});
    for (Eigen::Index j = 0; j < n; ++j) {
        double* aj = A + j * n;
        const double* Jj = Jd + j * n;
        const Mask m = jcols[j] & all;
        each_bit(m, [&](Eigen::Index i) { aj[i] = -c * Jj[i]; });
        aj[j] += 1.0;
        // The diagonal bit is set even where J has a zero, because the identity has just been
        // added there.
        col[j] = m | bit(j);
        each_bit(col[j], [&](Eigen::Index i) { row[i] |= bit(j); });
    }
    bool ok = true;
    for (Eigen::Index k = 0; k < n; ++k) {
        double* ck = A + k * n;
        const Mask after = bits_above(k, all);
        Eigen::Index p = k;
        double best = std::fabs(ck[k]);
        each_bit(col[k] & after, [&](Eigen::Index i) {
            const double v = std::fabs(ck[i]);
            if (v > best) {
                best = v;
                p = i;
            }
        });
        piv_[static_cast<std::size_t>(k)] = p;
        if (p != k) {
            const Mask kp = bit(k) | bit(p);
            // A column in neither row mask holds zeros in both rows, so exchanging them there
            // would change nothing.
            each_bit(row[k] | row[p], [&](Eigen::Index j) {
                std::swap(A[j * n + k], A[j * n + p]);
                const Mask m = col[j] & kp;
                // Flipping both bits moves a lone bit to the other row: with k = 1, p = 3, the
                // mask 0b0011 becomes 0b1001. When both or neither are set, the exchange leaves
                // the mask as it is.
                if (m != 0 && m != kp) col[j] ^= kp;
            });
            std::swap(row[k], row[p]);
        }
        const double d = ck[k];
        if (d == 0.0 || !std::isfinite(d)) {
            ok = false;
            continue;
        }
        const double inv = 1.0 / d;
        // A finite, nonzero d can still have an infinite inverse, 1e-310 for example, and zero
        // times infinity is NaN. Both masks must take in those rows before the scaling below.
        if (!std::isfinite(inv)) {
            // The dense loops scale the column's zeros to NaN.
            each_bit(after & ~col[k], [&](Eigen::Index i) { row[i] |= bit(k); });
            col[k] |= after;
        }
        std::size_t nrows = 0;
        Mask multipliers = 0;
        each_bit(col[k] & after, [&](Eigen::Index i) {
            ck[i] *= inv;
            // A product that underflows to zero is left out of the multipliers, though its bit
            // stays in col[k]; a mask may cover more than the nonzeros, never fewer.
            if (ck[i] != 0.0) {
                rows_[nrows++] = i;
                multipliers |= bit(i);
            }
        });
        if (nrows == 0) continue;
        Mask updated = 0;
        // Fill is recorded on both sides. If the multipliers sit in rows 2 and 4 and only column 3
        // is updated, col[3] gains bits 2 and 4 here, and rows 2 and 4 gain bit 3 afterwards.
        // Later steps choose their columns from row, so a missed bit would skip an update.
        each_bit(row[k] & after, [&](Eigen::Index j) {
            double* cj = A + j * n;
            const double akj = cj[k];
            if (akj != 0.0) {
                for (std::size_t r = 0; r < nrows; ++r) {
                    const Eigen::Index i = rows_[r];
                    cj[i] -= ck[i] * akj;
                }
                col[j] |= multipliers;
                updated |= bit(j);
            }
        });
        each_bit(multipliers, [&](Eigen::Index i) { row[i] |= updated; });
    }
    list_nonzeros_on_masks();
    return ok;
}

// Columns are ld = B.rows() apart, so B may have more rows than n and the extra ones are
// untouched. For each j, all m columns are advanced before moving to the next j.
void DenseLU::solve_columns(Eigen::MatrixXd& B, Eigen::Index m) const {
    const Eigen::Index n = a_.rows(), ld = B.rows();
    double* X = B.data();
    for (const auto& [k, p] : swaps_)
        for (Eigen::Index c = 0; c < m; ++c) std::swap(X[c * ld + k], X[c * ld + p]);
    // L has an implied unit diagonal, so x[j] is final once the earlier columns are subtracted and
    // needs no division.
    for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j)
        for (Eigen::Index c = 0; c < m; ++c) {
            double* x = X + c * ld;
            const double xj = x[j];
            if (xj != 0.0)
                for (std::size_t e = lower_start_[j]; e < lower_start_[j + 1]; ++e)
                    x[lower_[e].row] -= lower_[e].value * xj;
        }
    // The test decrements after comparing, so the unsigned index runs n - 1 down to 0 and n = 0
    // does nothing.
    for (std::size_t j = static_cast<std::size_t>(n); j-- > 0;)
        for (Eigen::Index c = 0; c < m; ++c) {
            double* x = X + c * ld;
            x[j] /= diag_[j];
            const double xj = x[j];
            if (xj != 0.0)
                for (std::size_t e = upper_start_[j]; e < upper_start_[j + 1]; ++e)
                    x[upper_[e].row] -= upper_[e].value * xj;
        }
}

void DenseLU::list_swaps() {
    swaps_.clear();
    // Exchanges must be replayed in increasing k, as later ones act on rows already moved. Pivots
    // {2, 1, 2} leave the single pair (0, 2).
    for (std::size_t k = 0; k < piv_.size(); ++k)
        if (piv_[k] != static_cast<Eigen::Index>(k))
            swaps_.emplace_back(static_cast<Eigen::Index>(k), piv_[k]);
}

// Column by column, the nonzero entries of L below the diagonal and of U
// above it, in the order of their rows, and U's diagonal.
void DenseLU::list_nonzeros() {
    list_swaps();
    const Eigen::Index n = a_.rows();
    const double* A = a_.data();
    Entry* lower = lower_.data();
    Entry* upper = upper_.data();
    std::size_t nl = 0, nu = 0;
    for (Eigen::Index j = 0; j < n; ++j) {
        const double* cj = A + j * n;
        const auto col = static_cast<std::size_t>(j);
        upper_start_[col] = nu;
        for (Eigen::Index i = 0; i < j; ++i)
            if (cj[i] != 0.0) upper[nu++] = {i, cj[i]};
        diag_[col] = cj[j];
        lower_start_[col] = nl;
        for (Eigen::Index i = j + 1; i < n; ++i)
            if (cj[i] != 0.0) lower[nl++] = {i, cj[i]};
    }
    // The closing offsets let the last column use the same range, start[j] to start[j + 1], as the
    // others.
    lower_start_[static_cast<std::size_t>(n)] = nl;
    upper_start_[static_cast<std::size_t>(n)] = nu;
}

// The same over the masks of the factorisation just done.
void DenseLU::list_nonzeros_on_masks() {
    list_swaps();
    const Eigen::Index n = a_.rows();
    const double* A = a_.data();
    Entry* lower = lower_.data();
    Entry* upper = upper_.data();
    const Mask all = n == kMaskBits ? ~Mask{0} : bit(n) - 1;
    std::size_t nl = 0, nu = 0;
    for (Eigen::Index j = 0; j < n; ++j) {
        const double* cj = A + j * n;
        const auto c = static_cast<std::size_t>(j);
        upper_start_[c] = nu;
        // Masked entries can still be zero through cancellation, so the value is tested too. Bits
        // come lowest first, giving the same row order as the dense listing.
        each_bit(col_[c] & bits_below(j), [&](Eigen::Index i) {
            if (cj[i] != 0.0) upper[nu++] = {i, cj[i]};
        });
        diag_[c] = cj[j];
        lower_start_[c] = nl;
        each_bit(col_[c] & bits_above(j, all), [&](Eigen::Index i) {
            if (cj[i] != 0.0) lower[nl++] = {i, cj[i]};
        });
    }
    lower_start_[static_cast<std::size_t>(n)] = nl;
    upper_start_[static_cast<std::size_t>(n)] = nu;
}

} // namespace vess::ndf
