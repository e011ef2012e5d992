#pragma once
// LU factors of the iteration matrix I - c J with partial pivoting, kept in
// place (column-major, L unit lower below the diagonal, U on and above it).
// At the sizes this solver sees (a few dozen states) an unblocked kernel
// with contiguous column updates is faster than a general-purpose blocked
// one.
//
// The models are sparse, and so are their factors. Up to 64 states the
// factorisation follows which entries can be nonzero (one bit mask a
// column and a row, grown by the fill of each elimination step) and
// visits only those: the fill of I - c J, the pivot search, the scaling,
// the elimination and the listing. An entry outside the masks is exactly
// zero and every loop that skips it also skips it by value (a zero
// multiplier or a zero row entry adds nothing), so the factors are those
// of the dense loops bit for bit; a pivot so small that its inverse
// overflows turns the column's zeros into NaN in the dense loops, and its
// whole column is taken as nonzero then. Each column's nonzero entries of
// L and U are listed once it is factored; the solves run over the lists.
#include <Eigen/Dense>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vess::ndf {

// The entries of an n x n matrix (n <= 64) that may be nonzero, a bit mask
// per column (bit i: row i).
struct ColumnMasks {
    std::vector<std::uint64_t> cols;
    // The masks of J's nonzero entries (NaN counts as nonzero); empty when J
    // has more than 64 rows.
    void of(const Eigen::MatrixXd& J);
};

class DenseLU {
public:
    explicit DenseLU(Eigen::Index n);

    // Factors I - c J. `pattern`, when given, holds every nonzero entry of
    // J (more is allowed); without one it is read from J. Returns false when
    // a pivot is zero or not finite.
    bool factor_shifted(const Eigen::MatrixXd& J, double c, const ColumnMasks* pattern = nullptr);
    // The same by the dense loops over every entry, at any size.
    bool factor_shifted_dense(const Eigen::MatrixXd& J, double c);

    // b := (I - c J)^-1 b.
    void solve_in_place(Eigen::VectorXd& b) const {
        const Eigen::Index n = a_.rows();
        double* x = b.data();
        for (const auto& [k, p] : swaps_) std::swap(x[k], x[p]);
        for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j) {
            const double xj = x[j];
            if (xj != 0.0)
                for (std::size_t e = lower_start_[j]; e < lower_start_[j + 1]; ++e)
                    x[lower_[e].row] -= lower_[e].value * xj;
        }
        for (std::size_t j = static_cast<std::size_t>(n); j-- > 0;) {
            x[j] /= diag_[j];
            const double xj = x[j];
            if (xj != 0.0)
                for (std::size_t e = upper_start_[j]; e < upper_start_[j + 1]; ++e)
                    x[upper_[e].row] -= upper_[e].value * xj;
        }
    }

    // The first m columns of B solved as solve_in_place solves each (the
    // same operations in the same order), interleaved: the columns'
    // divisions and updates overlap.
    void solve_columns(Eigen::MatrixXd& B, Eigen::Index m) const;

    // The factors in place and the row exchanged at each step.
    const Eigen::MatrixXd& factors() const { return a_; }
    const std::vector<Eigen::Index>& pivots() const { return piv_; }

private:
    struct Entry {
        Eigen::Index row;
        double value;
    };

    bool factor_on_masks(const Eigen::MatrixXd& J, double c, const std::uint64_t* jcols);
    void list_swaps();
    void list_nonzeros();
    void list_nonzeros_on_masks();

    Eigen::MatrixXd a_;
    std::vector<Eigen::Index> piv_;
    std::vector<std::pair<Eigen::Index, Eigen::Index>> swaps_; // (k, piv_[k]) where they differ, in order
    std::vector<double> diag_;
    std::vector<std::size_t> lower_start_, upper_start_;
    std::vector<Entry> lower_, upper_;
    std::vector<Eigen::Index> rows_;
    // The masks of the factorisation under way (n <= 64): by column (bit i:
    // row i) and by row (bit j: column j).
    std::vector<std::uint64_t> col_, row_;
    bool masks_hold_a_ = false; // every nonzero of A lies within col_
    ColumnMasks own_;
};

} // namespace vess::ndf
