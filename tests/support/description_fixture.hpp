#pragma once
// A minimal valid description of the model (23 states, 103 parameters,
// 15 environment values, 67 outputs) as file contents that a test can
// change one at a time before writing them into a folder.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace vess::testing {

struct DescriptionFixture {
    std::map<std::string, std::string> files; // extension (".sts") -> content

    DescriptionFixture() {
        files[".sts"] = numbered("state", 23, ",a state");
        files[".prm"] = numbered("p", 103, ",a parameter");
        files[".ldt"] = numbered("env", 15, "");
        files[".out"] = numbered("out", 67, ",an output");
        // A 12:12 cycle for 2 days, 6 hours of constant light, 6 of darkness.
        files[".vals"] = "env1=24\nenv2=12\nenv3=0\nenv4=48\nenv5=6\nenv6=1\nenv7=1\n"
                         "env8=0\nenv9=0\nenv10=0\nenv11=6\nenv12=0\nenv13=1\nenv14=0\nenv15=0\n";
        std::string m;
        for (int r = 1; r <= 23; ++r) {
            for (int c = 1; c <= 23; ++c) {
                if (c > 1) m += ' ';
                m += r == c ? '1' : '0';
            }
            m += "\n";
        }
        files[".int"] = m;
        files[".ops"] = "1\n2\n3\n";
    }

    static std::string numbered(const std::string& stem, int n, const std::string& tail) {
        std::string s;
        for (int k = 1; k <= n; ++k) s += std::to_string(k) + "," + stem + std::to_string(k) + tail + "\n";
        return s;
    }

    void write_to(const std::filesystem::path& folder, const std::string& model = "tavrin03_b") const {
        for (const auto& [ext, content] : files)
            std::ofstream(folder / (model + ext), std::ios::binary) << content;
    }
};

} // namespace vess::testing
