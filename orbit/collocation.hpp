#pragma once
// Periodic orbits of the autonomous system by orthogonal collocation: the
// orbit over the normalised period [0, 1] as a continuous piecewise
// polynomial of degree m on a mesh of intervals, x' = T f(x, p) held at the
// m Gauss points of each interval, x(0) = x(1), and the integral phase
// condition against a reference orbit.
#include "orbit/cycle.hpp"
#include "orbit/detail/continuation.hpp"

#include <memory>
#include <optional>

namespace vess::orbit {

struct CollocationOptions {
    std::size_t intervals = 20; // mesh intervals
    std::size_t degree = 4;     // Gauss points per interval (the polynomials' degree)
    double tolerance = 1e-10;   // Newton, on the step relative to the unknowns
    std::size_t max_iterations = 20;
    bool adapt = true;                // equidistribute the error estimate over the mesh
    std::vector<std::size_t> outputs; // 1-based outputs for min/max; empty: the system's
};

namespace detail {
class CollocationLinear;
}

// The discretisation. Unknowns z = (x at the nodes, T, q): nodes
// i m + j (interval i, j = 0..m equidistant in it, the last node of one
// interval the first of the next; the last node of all is x(1)), then the
// period and the continued parameter q (a dummy when none is continued).
// Equations G = (collocation, m n per interval; x(0) - x(1); phase).
class Collocation {
public:
    Collocation(System& system, std::size_t intervals, std::size_t degree,
                std::optional<std::size_t> parameter = std::nullopt);
    ~Collocation();

    Eigen::Index size() const { return nodes_ * n_ + 2; } // the unknowns
    Eigen::Index period_index() const { return nodes_ * n_; }
    std::size_t intervals() const { return mesh_.size() - 1; }
    const std::vector<double>& mesh() const { return mesh_; }

    // Unknowns from a trajectory over one period (time[0] is phase 0):
    // the nodes by cubic Hermite interpolation between its samples.
    Vec from_trajectory(const std::vector<double>& time, const std::vector<Vec>& states, double period,
                        double parameter);
    // The phase condition's reference orbit (unknowns on this mesh).
    void set_reference(const Vec& z);

    // G(z); with `jacobian`, also its linearisation (linear()).
    void evaluate(const Vec& z, Vec& G, bool jacobian);
    std::shared_ptr<const detail::Linear> linear() const;
    // The monodromy of the last linearisation: the product of the
    // intervals' transfer matrices.
    const Mat& monodromy() const;

    // The orbit at the nodes: times (hours) and states.
    void orbit(const Vec& z, std::vector<double>& time, std::vector<Vec>& states) const;
    // The orbit at tau in [0, 1].
    Vec at(const Vec& z, double tau) const;

    // The largest interval's share of the error estimate over the mean
    // share (1: equidistributed).
    double imbalance(const Vec& z) const;
    // A new mesh equidistributing the error estimate; z (and a tangent,
    // when given) interpolated onto it.
    void adapt(Vec& z, Vec* tangent = nullptr);
    // The unknowns z (on this mesh) on another mesh of as many intervals:
    // the orbit at its nodes, the period and the parameter as they are.
    Vec on_mesh(const Vec& z, const std::vector<double>& mesh) const;

    // Newton with the parameter held, from z, each step halved until it
    // reduces the residual or the next correction (collocation.cpp); false
    // when it does not converge.
    bool solve(Vec& z, double tolerance, std::size_t max_iterations);

private:
    std::vector<double> error_density(const Vec& z) const;
    Vec node_block(const Vec& z, std::size_t node) const {
        return z.segment(static_cast<Eigen::Index>(node) * n_, n_);
    }

    System& system_;
    Eigen::Index n_;
    std::size_t m_;
    Eigen::Index nodes_; // intervals m + 1
    std::optional<std::size_t> p_;
    std::vector<double> mesh_;  // 0 = tau_0 < ... < tau_N = 1
    Mat lagrange_, derivative_; // l_j and l_j' at the Gauss points (m x (m+1))
    Vec weights_;               // Gauss weights on [0, 1]
    Vec highest_;               // the m-th derivatives of l_j (constants)
    Vec phase_row_;             // over the nodes' unknowns
    Vec reference_;
    std::shared_ptr<const detail::CollocationLinear> last_;
};

// The periodic orbit through a guess (a trajectory over about one period):
// collocation on a uniform mesh, then on the adapted one. SolverError when
// Newton does not converge.
PeriodicOrbit collocate_cycle(System& system, const std::vector<double>& time, const std::vector<Vec>& states,
                              double period, const CollocationOptions& options = {});

} // namespace vess::orbit
