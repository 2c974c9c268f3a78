# Every external library comes from a Debian package installed by scripts/install-deps.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)

# libtorch is only ever linked privately by vornic_ml and by the test support and benchmarks.
find_package(Torch REQUIRED QUIET)
# TorchConfig adds flags globally; keep them off the rest of the tree.
set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS}" CACHE STRING "" FORCE)

pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(FFTW3F IMPORTED_TARGET fftw3f)
pkg_check_modules(KISSFFT IMPORTED_TARGET kissfft-float)
find_package(Eigen3 3.3 QUIET NO_MODULE)
find_package(OpenSSL REQUIRED)

if(VORNIC_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VORNIC_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
