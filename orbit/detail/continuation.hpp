#pragma once
// Pseudo-arclength continuation of G(z) = 0, G: R^N -> R^(N-1), whose last
// unknown is the continued parameter; test functions for special points
// detected by a sign change between points and located by the secant
// (Illinois) method along the arclength.
#include "orbit/branch.hpp"

#include <functional>
#include <memory>

namespace vess::orbit::detail {

// A linearisation too large to keep as a dense matrix (a collocated orbit's
// thousands of unknowns): it solves the bordered system [DG; row^T] x = rhs
// for any last row, the way the dense path's LU of the bordered matrix does.
struct Linear {
    virtual ~Linear() = default;
    virtual Vec solve(const Vec& row, const Vec& rhs) const = 0;
};

struct Problem {
    // G(z) and, when DG is not null, its (N-1) x N Jacobian. Raises
    // SolverError when G cannot be evaluated there.
    std::function<void(const Vec& z, Vec& G, Mat* DG)> evaluate;
    // The point's figures from its unknowns and the Jacobian there.
    std::function<BranchPoint(const Vec& z, const Mat& DG)> describe;
    // Test functions of a described point (each changes sign at its
    // label's special point); `tangent` is the branch's unit tangent.
    std::vector<Label> test_labels;
    std::function<std::vector<double>(const BranchPoint& point, const Vec& tangent)> tests;
    // Called with each point the branch keeps (and the start), before the
    // next step: a phase condition takes its reference from it.
    std::function<void(const Vec& z)> accepted;
    // Checks a located special point (its label set from test_labels),
    // may relabel it and set its critical value; false drops it (a test
    // function also changes sign where it is not a bifurcation).
    std::function<bool(BranchPoint& point)> validate;
    // Whether test k's sign change between two neighbouring points is worth
    // locating (unset: always). A product over complex pairs changes sign
    // also where a pair leaves the real axis; a crossing of the unit circle
    // changes how many multipliers lie outside it.
    std::function<bool(std::size_t test, const BranchPoint& a, const BranchPoint& b)> crossing;
    // The Jacobian's evaluation is coarser than G's alone (its flows at a
    // looser tolerance): Newton then takes G from an evaluation without DG.
    bool coarse_jacobian = false;
    // Switches the coarse Jacobian off (true) and on again (false) around
    // the location of a special point, whose test functions need the
    // multipliers to the flows' full tolerance.
    std::function<void(bool precise)> precise;
    // Branch points (BP) detected too: the bordered Jacobian [DG; v'] is
    // singular where two branches cross (a simple eigenvalue or multiplier
    // through 0 or +1 that is not a fold), so its determinant, rows scaled
    // to unit length, changes sign there and nowhere else. Located as the
    // other tests are; validate sees the label BP.
    bool branch_points = false;
    // When set, evaluations with DG leave DG empty and this returns the
    // linearisation of the last one: every solve goes through it.
    std::function<std::shared_ptr<const Linear>()> linear;
    // Called with each kept point before `accepted`: may change the
    // unknowns' representation (a new mesh), mapping the point and its
    // tangent onto it; true when it did (the point's Jacobian is then
    // evaluated again).
    std::function<bool(Vec& z, Vec& tangent)> remesh;
    // A point's unknowns in the representation the branch's first point
    // had (its mesh, which remesh may have changed since), for the test
    // whether the branch has come back to that point; unset: as they are.
    std::function<Vec(const Vec& z)> as_first;
    // Scales of the unknowns in the arclength norm (empty: all 1).
    Vec weights;
    // Stops the branch (status completed) when true for a new point, with
    // `why` as the branch's message.
    std::function<bool(const Vec& z, const BranchPoint& point, std::string& why)> stop;
};

struct Newton {
    Vec z;
    Mat DG; // at the converged point (or the iterate before the final tiny step)
    std::shared_ptr<const Linear> linear; // in place of DG when the problem has one
    bool converged = false;
    std::size_t iterations = 0;
};

// Newton on [G(z); w.(v (z - z0)) - ds] from z_guess; with ds NaN, on G
// with the parameter held (N-1 unknowns, for a first point).
// With `chord` (a Jacobian near the guess, e.g. the last point's), the
// iterations evaluate G alone and solve with it, and DG is evaluated once at
// the converged point; when that does not converge, full Newton follows.
Newton correct(const Problem& problem, const Vec& guess, const Vec& z0, const Vec& v, double ds,
               double tolerance, std::size_t max_iterations = 10, const Mat* chord = nullptr,
               const std::shared_ptr<const Linear>& chord_linear = nullptr);
// The unit tangent (weighted norm) at a point: the null vector of DG with
// the sign of `previous`.
Vec tangent(const Mat& DG, const Vec& previous);
Vec tangent(const Linear& DG, const Vec& previous);

// The determinant of [DG; v'] with each row scaled to unit length: its
// sign changes at a branch point, not at a fold (where [DG; v'] stays
// regular), and the scaling keeps it finite and continuous along a branch.
double bordered_determinant(const Mat& DG, const Vec& v);

// Continues from a converged point z0 (whose DG is given) along `direction`
// (+1: the parameter grows first).
Branch continue_branch(const Problem& problem, const Vec& z0, const ContinuationOptions& options, Kind kind,
                       const std::string& parameter);

} // namespace vess::orbit::detail
