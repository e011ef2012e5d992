#include "model/ld.hpp"

#include "state/run_state.hpp"

#include <cmath>

namespace vess {

// Exact floored remainder. std::fmod is exact, so the only rounding is in
// moving a remainder of the wrong sign into the divisor's range; when that
// rounds onto the divisor itself the nearest value inside the range is
// returned instead, so for b > 0 the result always lies in [0, b).
double floored_mod(double a, double b) {
    if (b == 0.0) return a;
    double r = std::fmod(a, b);
    if (r != 0.0 && ((r < 0.0) != (b < 0.0))) {
        r += b;
        if (r == b) r = std::nextafter(b, 0.0);
    }
    return r;
}

// The rules in order of precedence: pulse, final darkness, constant phase,
// light/dark cycle. Windows include their start and exclude their end.
double ld(double t) {
    const Vector& env = run_state().ENVVALUES;
    if (t >= env(8) && t < env(9)) return env(10);
    if (t >= env(4) + env(5)) return 0.0;
    if (t >= env(4)) return env(7) * env(6);
    double c = floored_mod(env(3) + t, env(1));
    if (c < env(2)) return env(6);
    return 0.0;
}

} // namespace vess
