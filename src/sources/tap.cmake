# The system-sound tap and the tap-check mode, over the platform's hardware calls.
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET GLOBAL uuid)
add_library(pellix_sources_tap OBJECT ${CMAKE_CURRENT_LIST_DIR}/call_tap.cpp ${CMAKE_CURRENT_LIST_DIR}/tap_check.cpp)
target_link_libraries(pellix_sources_tap PUBLIC pellix_platform PkgConfig::UUID)
