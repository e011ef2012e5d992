#pragma once
// The model as functions: the derivative the solver integrates in a run,
// its Jacobians and the output quantities, evaluated at any (t, y) outside
// a run. Included by driver/api.hpp.
//
//     vess::Model m(vess::load_description("my-model"), {{"light_level", 2.0}});
//     std::vector<double> dydt(m.states());
//     m.rhs(0.0, m.initial_states(), dydt);
//     Eigen::MatrixXd J = m.jacobian(0.0, m.initial_states());
//
// A Model owns a run record of its own, set up as run() sets it up; its
// functions may be called from several threads at once (each call takes the
// object's lock), and distinct objects do not share anything.
#include "model/schedule.hpp"
#include "solver/ode15s.hpp"

#include <Eigen/Dense>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vess {

struct Description;
struct Override;
using WarningSink = std::function<void(const std::string&)>;
void warn_to_stderr(const std::string& line);

class Model {
public:
    // The values bound as run() binds them, overrides applied, with the
    // same checks (InputError) and warnings (to `warn`; null: none).
    explicit Model(const Description& description, std::span<const Override> overrides = {},
                   const WarningSink& warn = warn_to_stderr);
    Model(const Description& description, std::initializer_list<Override> overrides,
          const WarningSink& warn = warn_to_stderr);
    Model(const Model& other);
    Model& operator=(const Model& other);
    Model(Model&&) noexcept;
    Model& operator=(Model&&) noexcept;
    ~Model();

    std::size_t states() const;     // 23
    std::size_t parameters() const; // the .prm list, at least 103
    std::size_t outputs() const;    // 67
    const std::vector<std::string>& state_names() const;
    const std::vector<std::string>& parameter_names() const;
    const std::vector<std::string>& output_names() const;

    // Values as bound; indices are 1-based. A setter refuses an index out
    // of range or a value that is not finite (InputError).
    const std::vector<double>& initial_states() const;
    void set_initial_state(std::size_t index, double value);
    const std::vector<double>& parameter_values() const;
    void set_parameter(std::size_t index, double value);
    const std::vector<double>& environment_values() const;
    void set_environment(std::size_t index, double value);
    // The description's light schedule (its environment values as set).
    const Schedule& schedule() const;
    // The states each derivative reads (entry i for equation i, 0-based).
    const DependencePattern& pattern() const;

    // Constant conditions, for autonomous problems: the light held at
    // `level` for every t, with no pulse and no parameter perturbation;
    // nullopt: the schedule. Level must be finite (InputError).
    void set_constant_light(std::optional<double> level);
    std::optional<double> constant_light() const;

    // The light level the model sees at t.
    double light(double t) const;

    // dydt := f(t, y), the derivative the solver integrates in a run, bit
    // for bit: the light schedule, the pulse and the perturbation windows
    // included, and at a time the schedule jumps the new value (windows
    // include their start). y and dydt hold states() entries.
    void rhs(double t, std::span<const double> y, std::span<double> dydt) const;
    std::vector<double> rhs(double t, std::span<const double> y) const;

    // The 67 output quantities of the evaluation at (t, y).
    void outputs(double t, std::span<const double> y, std::span<double> out) const;

    // d f / d y, states() x states(): central differences extrapolated
    // (Richardson, h and h/2) over the columns the declared pattern lets
    // share an evaluation, each increment 6e-4 of its state (one-sided, a
    // second-order formula, for a state within 1e-8 of 0). Entries the
    // pattern rules out are exactly 0; the others agree with the
    // derivative to about 1e-10 relative to the size of the equation's
    // terms.
    Eigen::MatrixXd jacobian(double t, std::span<const double> y) const;
    // d f / d p for the parameters `params` (1-based; empty: all), one
    // column each in that order; the stored value is differenced, so inside
    // the perturbation window the column is that of the stored value (the
    // factor included). Same differences as jacobian(); rows of equations
    // that do not read the parameter are exactly 0.
    Eigen::MatrixXd parameter_jacobian(double t, std::span<const double> y,
                                       std::span<const std::size_t> params = {}) const;
    // d f / d (light level) at (t, y): the column of a change of the light
    // level the model sees at t (pulse or not), the perturbation as at t.
    Eigen::VectorXd light_jacobian(double t, std::span<const double> y) const;
    // d outputs / d y, outputs() x states(), same differences column by
    // column.
    Eigen::MatrixXd output_jacobian(double t, std::span<const double> y) const;

    // The derivative as a function for a solver of one's own: rhs() on
    // this object (which must outlive it).
    ModelFunction function() const;
    // The first time after t at which the derivative jumps (the light or
    // the perturbed parameter switches), or +infinity; always +infinity
    // under constant light.
    double next_breakpoint(double t) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace vess
