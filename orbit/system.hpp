#pragma once
// The vector field the orbit layer works on: x' = f(t, x, p) with its
// Jacobians, its outputs, its light (constant, or a light/dark cycle whose
// switches are breakpoints) and its flow with the variational equations.
// ModelSystem is the bundled clock model as a description sets it up; a
// small system of one's own (a textbook oscillator) derives from System and
// gets the rest.
//
// Threads: a System's flows change it while they run (a parameter's
// derivative moves the parameter and puts it back), so one System serves
// one thread at a time. clone() gives an independent copy, the same
// parameters and light, for another thread; flows on the copies run at
// once and give bit for bit what they give one after the other.
#include "driver/api.hpp"

#include <Eigen/Dense>

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vess::orbit {

using Vec = Eigen::VectorXd;
using Mat = Eigen::MatrixXd;

// The light the system sees: a constant level (autonomous), or a cycle of
// `period` hours that starts with lights on at t = 0 for `light_fraction`
// of the period at `level`, dark for the rest.
struct Lighting {
    double level = 0.0;
    std::optional<double> period; // unset: constant light
    double light_fraction = 0.5;

    double at(double t) const;
    // The first time strictly after t at which the light switches; +inf
    // for constant light.
    double next_switch(double t) const;
    double light_length() const { return period ? *period * light_fraction : 0.0; }
};

struct FlowOptions {
    double reltol = 1e-9;
    double abstol = 1e-11;
    double maxstep = std::numeric_limits<double>::infinity();
    bool monodromy = true;               // integrate S' = J S, S(t0) = I
    std::vector<std::size_t> parameters; // 0-based, of parameter_names(): ∂x(t1)/∂p
    bool keep_trajectory = false;        // every accepted step's t and x
    // The variational columns in the step's error test (off: they follow
    // the state's steps, about half the cost and 30 times less accurate).
    bool error_control = true;
    // The bundled model's variational columns from directional differences
    // of its right-hand side (VariationalOptions::products): faster for
    // many columns, as accurate as the state's steps.
    bool products = false;
    const std::atomic<bool>* cancel = nullptr;
};

struct FlowResult {
    Vec x;                     // x(t1)
    Mat monodromy;             // ∂x(t1)/∂x(t0), n x n (empty when not asked)
    Mat parameter_sensitivity; // ∂x(t1)/∂p, n x (asked parameters)
    std::vector<double> time;  // with keep_trajectory: t0 and every accepted step
    std::vector<Vec> states;   // x at each of those times
    std::size_t steps = 0;
};

class System {
public:
    virtual ~System() = default;

    // An independent copy for another thread (parameters and light as they
    // stand); null for a system that cannot be copied, whose flows then
    // run on the calling thread.
    virtual std::unique_ptr<System> clone() const { return nullptr; }

    virtual std::size_t dimension() const = 0;
    // The names continuation can take: the model's parameters, then the
    // light's own ("light_level" and the cycle's period and length as the
    // model's environment names).
    virtual const std::vector<std::string>& parameter_names() const = 0;
    virtual double parameter(std::size_t k) const = 0; // 0-based
    virtual void set_parameter(std::size_t k, double value) = 0;
    // The 0-based index of a continuable name; InputError with the closest
    // name when it names nothing.
    virtual std::size_t parameter_index(std::string_view name) const;
    // Which index is the light level, the cycle's period and its light
    // length (unset when the system has none).
    virtual std::optional<std::size_t> light_level_index() const { return std::nullopt; }
    virtual std::optional<std::size_t> period_index() const { return std::nullopt; }
    virtual std::optional<std::size_t> light_length_index() const { return std::nullopt; }

    const Lighting& light() const { return light_; }
    virtual void set_light(const Lighting& light) { light_ = light; }
    // The first time after t at which f jumps (the light's switches);
    // +inf when none.
    virtual double next_switch(double t) const { return light_.next_switch(t); }

    virtual void rhs(double t, const Vec& x, Vec& f) = 0;
    // ∂f/∂x; by default central differences (on the pattern when there is one).
    virtual Mat jacobian(double t, const Vec& x);
    // ∂f/∂p_k; by default a central difference in the parameter.
    virtual Vec parameter_derivative(double t, const Vec& x, std::size_t k);
    // Which states each equation reads (0-based); empty: all.
    virtual const DependencePattern& pattern() const;

    virtual const std::vector<std::string>& output_names() const = 0;
    // Every output at (t, x); by default the states themselves.
    virtual void outputs(double t, const Vec& x, Vec& out);

    // The solution from x0 at t0 to t1 on the project's solver, stepping
    // onto the light's switches, with the variational equations asked for.
    virtual FlowResult flow(double t0, double t1, const Vec& x0, const FlowOptions& options);

    // A plain run from x0 over [t0, t1] keeping every accepted step (for
    // starting guesses and checks).
    FlowResult trajectory(double t0, double t1, const Vec& x0, double reltol = 1e-8);

protected:
    System() = default;
    System(const System&) = default;
    System& operator=(const System&) = default;

private:
    Lighting light_;
};

// The bundled model (or any description) with overrides applied; its
// parameters are the description's, then the light's. The light starts
// constant at the description's light level times 0 (darkness).
class ModelSystem : public System {
public:
    explicit ModelSystem(const Description& description, std::span<const Override> overrides = {});
    ModelSystem(const ModelSystem& other);
    ~ModelSystem() override;

    std::unique_ptr<System> clone() const override;

    std::size_t dimension() const override;
    const std::vector<std::string>& parameter_names() const override;
    double parameter(std::size_t k) const override;
    void set_parameter(std::size_t k, double value) override;
    std::size_t parameter_index(std::string_view name) const override;
    std::optional<std::size_t> light_level_index() const override;
    std::optional<std::size_t> period_index() const override;
    std::optional<std::size_t> light_length_index() const override;
    void set_light(const Lighting& light) override;
    double next_switch(double t) const override;
    void rhs(double t, const Vec& x, Vec& f) override;
    Mat jacobian(double t, const Vec& x) override;
    Vec parameter_derivative(double t, const Vec& x, std::size_t k) override;
    const DependencePattern& pattern() const override;
    const std::vector<std::string>& output_names() const override;
    void outputs(double t, const Vec& x, Vec& out) override;
    FlowResult flow(double t0, double t1, const Vec& x0, const FlowOptions& options) override;

    const Description& description() const;
    // The description's initial states and its selected outputs (1-based).
    Vec initial_states() const;
    const std::vector<std::size_t>& selected_outputs() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The flow over [t0, t1] with the variational equations `options` asks for,
// cut in time over threads: the state by one plain flow that keeps its
// steps, then the variational equations over `pieces` stretches of about
// equal length, each from the plain flow's state at the step that starts it,
// on a copy of the system of its own (clone()); their monodromies
// multiplied in order and the parameter columns carried through. The
// pieces, not the threads, set the numbers: any count of threads gives the
// same result bit for bit. The end state and the trajectory are the plain
// flow's. A system with no clone() runs the pieces on the calling thread.
FlowResult flow_in_pieces(System& system, double t0, double t1, const Vec& x0, const FlowOptions& options,
                          std::size_t pieces, std::size_t threads);

// Runs jobs(k) for k = 0 .. count-1 on up to `threads` threads (the
// calling one among them, the others the process's kept ones:
// runtime/pool.hpp); the first failure is rethrown once all have ended.
// Jobs may run run_parallel themselves.
void run_parallel(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& job);

} // namespace vess::orbit
