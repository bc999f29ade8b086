# The Windows program built on Debian: the OpenCL and JSON headers are the build machine's
# (they are the same for every target), copied apart so that no other host header is seen, and
# the OpenCL import library is made from the function names the OpenCL header declares.  The
# program then needs nothing at run time but the OpenCL.dll that a GPU driver installs.
set(host_include_dir ${CMAKE_BINARY_DIR}/host-include)
foreach(header_dir CL nlohmann)
    if(NOT EXISTS ${QUELTO_HOST_INCLUDE_DIR}/${header_dir})
        message(FATAL_ERROR "${QUELTO_HOST_INCLUDE_DIR}/${header_dir} is missing (scripts/setup installs it)")
    endif()
    file(COPY ${QUELTO_HOST_INCLUDE_DIR}/${header_dir} DESTINATION ${host_include_dir})
endforeach()

file(READ ${host_include_dir}/CL/cl.h opencl_header)
string(REGEX MATCHALL "CL_API_CALL[ \t\r\n]+cl[A-Za-z0-9_]+" opencl_declarations "${opencl_header}")
set(opencl_exports "LIBRARY OpenCL.dll\nEXPORTS\n")
foreach(declaration IN LISTS opencl_declarations)
    string(REGEX REPLACE "CL_API_CALL[ \t\r\n]+" "" function_name "${declaration}")
    string(APPEND opencl_exports "    ${function_name}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/OpenCL.def "${opencl_exports}")
set(opencl_import_library ${CMAKE_BINARY_DIR}/libOpenCL.dll.a)
execute_process(COMMAND ${CMAKE_DLLTOOL} -d ${CMAKE_BINARY_DIR}/OpenCL.def -l ${opencl_import_library}
                RESULT_VARIABLE dlltool_result)
if(NOT dlltool_result EQUAL 0)
    message(FATAL_ERROR "${CMAKE_DLLTOOL} could not make the OpenCL import library")
endif()

add_library(OpenCL::OpenCL UNKNOWN IMPORTED)
set_target_properties(OpenCL::OpenCL PROPERTIES
    IMPORTED_LOCATION ${opencl_import_library}
    INTERFACE_INCLUDE_DIRECTORIES ${host_include_dir})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${host_include_dir})
