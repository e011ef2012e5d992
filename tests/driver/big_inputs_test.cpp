// Big description files are read whole and bound in one pass.
#include "tests/driver/description_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vess {
namespace {

using BigInputs = testing::DescriptionReaderTest;

TEST_F(BigInputs, AMillionValueLinesBindTheLastValueOfEachName) {
    // Line j sets p(j mod 103 + 1) = j, with unknown names in between, then
    // the environment values; every parameter ends with its last value.
    constexpr int kLines = 1'000'000;
    std::string vals;
    vals.reserve(24u * kLines);
    for (int j = 0; j < kLines; ++j) {
        if (j % 10 == 9) {
            vals.append("unknown").append(std::to_string(j)).append("=1\n");
        } else {
            vals.append("p")
                .append(std::to_string(j % 103 + 1))
                .append("=")
                .append(std::to_string(j))
                .append("\n");
        }
    }
    fixture.files[".vals"] = vals + fixture.files[".vals"];

    ModelDescription d = read();
    ASSERT_EQ(d.Names.size(), kLines + 15u);
    ASSERT_EQ(d.Values.size(), kLines + 15u);
    const RunState& rs = run_state();
    for (std::size_t k = 1; k <= 103; ++k) {
        // The last j < kLines with j % 103 == k - 1 and j % 10 != 9.
        int j = (kLines - 1) - ((kLines - 1) - static_cast<int>(k - 1)) % 103;
        while (j % 10 == 9) j -= 103;
        EXPECT_EQ(rs.PARAMVALUES(k), j) << "p" << k;
    }
    EXPECT_EQ(rs.ENVVALUES(4), 48);
}

} // namespace
} // namespace vess
