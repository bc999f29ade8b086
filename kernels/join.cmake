cmake_minimum_required(VERSION 3.16)
# Joins the parts of the kernel file into one file:
#   cmake -DOUTPUT=<file> -P kernels/join.cmake
# The constants the kernels share with the host come from the host's definitions, which must be
# plain numbers (constexpr <type> NAME = <digits>;); any other form stops the build.
include(${CMAKE_CURRENT_LIST_DIR}/parts.cmake)
if(NOT OUTPUT)
    message(FATAL_ERROR "join.cmake: no OUTPUT file given")
endif()
set(params_file ${CMAKE_CURRENT_LIST_DIR}/../common/params.h)
file(READ ${params_file} params)
# A semicolon would split the matches as a CMake list.
string(REPLACE ";" "@" params "${params}")
set(constants "// The values of the host's common/params.h, written here by the build.\n")
foreach(name IN LISTS QUELTO_KERNEL_HOST_CONSTANTS)
    string(REGEX MATCHALL "\nconstexpr [a-z0-9_]+ ${name} = [0-9]+@" definitions "${params}")
    list(LENGTH definitions count)
    if(NOT count EQUAL 1)
        message(FATAL_ERROR "join.cmake: common/params.h has no single definition of ${name} as a number")
    endif()
    string(REGEX REPLACE ".* = ([0-9]+)@$" "\\1" value "${definitions}")
    string(APPEND constants "#define ${name} ${value}u\n")
endforeach()

set(joined "")
foreach(part IN LISTS QUELTO_KERNEL_PARTS)
    file(READ ${CMAKE_CURRENT_LIST_DIR}/${part} text)
    if(joined STREQUAL "")
        set(joined "${text}\n${constants}")
    else()
        string(APPEND joined "\n${text}")
    endif()
endforeach()
file(WRITE ${OUTPUT} "${joined}")
