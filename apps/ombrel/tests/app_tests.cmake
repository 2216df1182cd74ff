# The app's entry: its rules without a display (offscreen), and the staged
# program under a virtual X display with a tray host.
add_executable(ombrel_app_tests app_entry_test.cpp hub_process.cpp)
set_target_properties(ombrel_app_tests PROPERTIES AUTOMOC ON)
target_link_libraries(ombrel_app_tests PRIVATE ombrel_app Qt6::Test GTest::gtest)
target_compile_options(ombrel_app_tests PRIVATE -Wno-missing-field-initializers)
target_compile_definitions(ombrel_app_tests PRIVATE KELVRA_TEAMS_OLD_BIN="$<TARGET_FILE:kelvra-teams-old>")
gtest_discover_tests(ombrel_app_tests
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software")
