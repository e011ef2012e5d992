# Writes OUT, the NDF solver as it was at commit REV (solver/ndf.cpp read
# from the repository's history), for the comparison programs: its
# namespace becomes vess::ndf_REV, it includes baseline.hpp, and the
# fixed-step helper of the tests is left out. Run as
#   cmake -DSOURCE=<repository> -DREV=<commit> -DOUT=<file> -P earlier_solver.cmake
# Fails when the history does not hold REV (a shallow clone, an archive).
execute_process(COMMAND git -C "${SOURCE}" show "${REV}:solver/ndf.cpp"
                OUTPUT_VARIABLE src ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read solver/ndf.cpp of commit ${REV}: ${err}")
endif()
set(head "// Generated from solver/ndf.cpp of commit ${REV} by\n// bench/compare/baseline/earlier_solver.cmake; do not edit.\n\n")
string(REPLACE "#include \"solver/ndf.hpp\"" "#include \"bench/compare/baseline/baseline.hpp\"" src "${src}")
string(REPLACE "namespace vess::ndf {" "namespace vess::ndf_${REV} {" src "${src}")
string(FIND "${src}" "Eigen::VectorXd integrate_fixed(" cut)
string(FIND "${src}" "} // namespace vess::ndf" end REVERSE)
if(cut EQUAL -1 OR end EQUAL -1 OR end LESS cut)
  message(FATAL_ERROR "solver/ndf.cpp of commit ${REV} is not laid out as expected")
endif()
string(SUBSTRING "${src}" 0 ${cut} body)
file(WRITE "${OUT}.tmp" "${head}${body}} // namespace vess::ndf_${REV}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
