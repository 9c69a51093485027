# Helpers shared by every folder.

# quorvik_library(NAME DEPS ... [ROOMS sub ...]): a static library of every .cpp in
# the calling folder and in each of its rooms, the subfolders named by ROOMS
# (globbed, so adding a file needs no edit here).
function(quorvik_library name)
  cmake_parse_arguments(QL "" "" "DEPS;ROOMS" ${ARGN})
  set(srcs)
  set(cpps)
  foreach(dir "." ${QL_ROOMS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h)
    file(GLOB c CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND srcs ${s})
    list(APPEND cpps ${c})
  endforeach()
  if(cpps)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${QL_DEPS})
  else()
    # A folder with headers only (or nothing yet).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${QL_DEPS})
  endif()
endfunction()

# quorvik_gtest(NAME SOURCES ... DEPS ...): a GoogleTest executable run by ctest.
function(quorvik_gtest name)
  cmake_parse_arguments(QT "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${QT_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${QT_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QUORVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUORVIK_BINARY_DIR=${PROJECT_BINARY_DIR}"
    TIMEOUT 600)
endfunction()

# quorvik_qtest(NAME SOURCES ... DEPS ...): a Qt Test executable (QTEST_MAIN) for widgets.
function(quorvik_qtest name)
  cmake_parse_arguments(QT "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${QT_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test Qt6::Widgets ${QT_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} -platform offscreen)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QUORVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUORVIK_BINARY_DIR=${PROJECT_BINARY_DIR}"
    TIMEOUT 600)
endfunction()

# Adds tests/<dir> for every folder that has a CMakeLists.txt.
function(quorvik_add_subdirs_if_present)
  foreach(d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()

# For a tests folder shared by several people: every gtest_*.cpp becomes a
# GoogleTest executable and every qtest_*.cpp a Qt Test executable, linked with
# DEPS. Shared helpers of the folder (support_*.cpp) are linked into each.
function(quorvik_tests_from_glob prefix)
  cmake_parse_arguments(QG "" "" "DEPS" ${ARGN})
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support_*.cpp)
  file(GLOB gtests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gtest_*.cpp)
  foreach(src ${gtests})
    get_filename_component(n ${src} NAME_WE)
    quorvik_gtest(${prefix}_${n} SOURCES ${src} ${support} DEPS ${QG_DEPS} Qt6::Test)
  endforeach()
  file(GLOB qtests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/qtest_*.cpp)
  foreach(src ${qtests})
    get_filename_component(n ${src} NAME_WE)
    quorvik_qtest(${prefix}_${n} SOURCES ${src} ${support} DEPS ${QG_DEPS})
  endforeach()
endfunction()
