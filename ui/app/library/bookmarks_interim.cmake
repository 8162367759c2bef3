# Bookmarks and browser import, until the library's own target takes them.
add_library(tavelin_bookmarks_interim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/import_model.cpp ${CMAKE_CURRENT_LIST_DIR}/import_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/import_offer_view.cpp ${CMAKE_CURRENT_LIST_DIR}/bookmark_folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bookmark_editor.cpp)
set_target_properties(tavelin_bookmarks_interim PROPERTIES AUTOMOC ON)
target_include_directories(tavelin_bookmarks_interim PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavelin_bookmarks_interim PUBLIC tavelin::panel tavelin::tabs tavelin::bindings Qt6::Widgets)
tavelin_target_defaults(tavelin_bookmarks_interim)
if(TAVELIN_TESTS)
  tavelin_test_binary(bookmarks_test LABEL library
    SOURCES ${PROJECT_SOURCE_DIR}/ui/app/shell/shell_test_main.cpp ${CMAKE_CURRENT_LIST_DIR}/bookmark_test_support.cpp
            ${CMAKE_CURRENT_LIST_DIR}/bookmark_folders_test.cpp ${CMAKE_CURRENT_LIST_DIR}/bookmark_editor_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/import_model_test.cpp ${CMAKE_CURRENT_LIST_DIR}/import_views_test.cpp
            ${PROJECT_SOURCE_DIR}/ui/app/tabs/model_test_support.cpp
            ${PROJECT_SOURCE_DIR}/ui/engine/engine_test_support.cpp
    DEPS tavelin_bookmarks_interim tavelin_tabs_scripted tavelin::test_support Qt6::Test SQLite::SQLite3)
endif()
