# The app's entry: its rules without a display (offscreen), and the staged
# program under a virtual X display with a tray host.
add_executable(ombrel_app_tests app/app_entry_test.cpp app/dialog_file_chooser_test.cpp)
set_target_properties(ombrel_app_tests PROPERTIES AUTOMOC ON)
target_link_libraries(ombrel_app_tests PRIVATE
  ombrel_app ombrel_test_fake_update_steps ombrel_test_hub_process Qt6::Test GTest::gtest)
target_compile_options(ombrel_app_tests PRIVATE -Wno-missing-field-initializers)
kelvra_unity(ombrel_app_tests)
gtest_discover_tests(ombrel_app_tests
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software")

# What follows drives the app under a virtual X display; the sanitizer
# build leaves it out (KELVRA_X_TESTS).
if(NOT KELVRA_X_TESTS)
  return()
endif()

find_package(X11 REQUIRED)
add_library(ombrel_test_x_session STATIC support/x_session.cpp)
target_link_libraries(ombrel_test_x_session PUBLIC Qt6::Core GTest::gtest X11::X11 X11::Xtst)

add_executable(ombrel_desktop_tests app/app_desktop_test.cpp)
target_link_libraries(ombrel_desktop_tests PRIVATE
  ombrel_test_x_session ombrel_test_team_world teamserver Qt6::Core Qt6::Test GTest::gtest X11::X11 X11::Xtst)
target_include_directories(ombrel_desktop_tests PRIVATE ${PROJECT_SOURCE_DIR}/crew-bell/tests)
target_compile_options(ombrel_desktop_tests PRIVATE -Wno-missing-field-initializers)
target_compile_definitions(ombrel_desktop_tests PRIVATE OMBREL_STAGE="${OMBREL_STAGE}")
add_dependencies(ombrel_desktop_tests ombrel_stage)
gtest_discover_tests(ombrel_desktop_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 240 RUN_SERIAL ON)

# A picture of a window of the virtual display (or of all of it), for
# scripts/run-app.sh.
find_package(Qt6 REQUIRED COMPONENTS Gui)
add_executable(ombrel_screenshot tour/screen_shot.cpp)
target_link_libraries(ombrel_screenshot PRIVATE Qt6::Gui)

# The screenshot tour; its pictures go to build/<preset>/screenshots.
add_executable(ombrel_screenshot_tour tour/screenshot_tour.cpp support/x_test_main.cpp)
target_link_libraries(ombrel_screenshot_tour PRIVATE
  ombrel_app ombrel_test_x_session ombrel_test_team_world ombrel_test_ui_support teamserver Qt6::Test GTest::gtest X11::X11 X11::Xtst)
target_include_directories(ombrel_screenshot_tour PRIVATE ${PROJECT_SOURCE_DIR}/crew-bell/tests)
target_compile_options(ombrel_screenshot_tour PRIVATE -Wno-missing-field-initializers)
target_compile_definitions(ombrel_screenshot_tour PRIVATE
  OMBREL_STAGE="${OMBREL_STAGE}" OMBREL_SCREENSHOTS="${CMAKE_BINARY_DIR}/screenshots" OMBREL_X_TRAY=true
  OMBREL_GALLERIES="${CMAKE_CURRENT_SOURCE_DIR}/tour/galleries")
add_dependencies(ombrel_screenshot_tour ombrel_stage)
gtest_discover_tests(ombrel_screenshot_tour DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RUN_SERIAL ON)

# The whole update under a virtual display: a copy of the staged tree at
# 1.0.0 whose program is the update driver (the app's entry pressing
# "Install"), the local team server serving 1.0.1 packed by the release
# tools, and the swap into it; and which trees `cmake --install` makes that
# the app may replace.
add_executable(ombrel_update_driver update/update_driver.cpp)
target_link_libraries(ombrel_update_driver PRIVATE ombrel_app Qt6::Test)
add_executable(ombrel_update_desktop_tests update/update_e2e_test.cpp)
target_link_libraries(ombrel_update_desktop_tests PRIVATE ombrel_test_x_session ombrel_test_update_support
  ombrel_store teamserver OpenSSL::Crypto Qt6::Core Qt6::Test GTest::gtest X11::X11 X11::Xtst)
target_compile_options(ombrel_update_desktop_tests PRIVATE -Wno-missing-field-initializers)
target_compile_definitions(ombrel_update_desktop_tests PRIVATE
  OMBREL_STAGE="${OMBREL_STAGE}" OMBREL_UPDATE_DRIVER="$<TARGET_FILE:ombrel_update_driver>"
  OMBREL_CMAKE="${CMAKE_COMMAND}" OMBREL_BUILD_TREE="${CMAKE_BINARY_DIR}")
add_dependencies(ombrel_update_desktop_tests ombrel_stage ombrel_update_driver ombrel-release)
gtest_discover_tests(ombrel_update_desktop_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RUN_SERIAL ON)

# The first-run window end to end: the entry in its own process on such a
# desktop, driven through its items, against the local team server, the
# build's hub and stand-ins for the browser and Claude Code.
add_executable(ombrel_window_tests
  chats/chat_sheets_window_test.cpp
  setup/setup_window_test.cpp
  chats/chat_list_window_test.cpp
  environment/environment_window_test.cpp
  parts/parts_window_test.cpp
  chats/thread_window_test.cpp
  shell/guide_window_test.cpp
  environment/place_window_test.cpp
  support/x_test_main.cpp
)
target_link_libraries(ombrel_window_tests PRIVATE
  ombrel_test_x_session ombrel_test_team_world ombrel_test_hub_process ombrel_test_tool_place
  ombrel_test_ui_support ombrel_app teamserver Qt6::Test GTest::gtest X11::X11 X11::Xtst)
target_include_directories(ombrel_window_tests PRIVATE ${PROJECT_SOURCE_DIR}/crew-bell/tests)
target_compile_options(ombrel_window_tests PRIVATE -Wno-missing-field-initializers)
target_compile_definitions(ombrel_window_tests PRIVATE KELVRA_VERSION="${PROJECT_VERSION}" OMBREL_X_TRAY=false)
add_dependencies(ombrel_window_tests kelvra-teams kelvra-teams-old)
kelvra_unity(ombrel_window_tests)
gtest_discover_tests(ombrel_window_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 240 RUN_SERIAL ON)
