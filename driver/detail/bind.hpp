#pragma once
// The values of a run as run() binds and checks them, for the driver's
// other users of a description (the model functions).
#include "driver/api.hpp"

#include <span>
#include <vector>

namespace vess::detail {

struct BoundValues {
    std::vector<double> states, parameters, environment;
};
// The description's values with the overrides applied, checked as run()
// checks them before it starts (default solver options); raises
// InputError, warns through `note` (may be null).
BoundValues bind_values(const Description& description, std::span<const Override> overrides,
                        const WarningSink& note);

} // namespace vess::detail
