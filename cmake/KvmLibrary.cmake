# kvm_library(NAME DIR [DEPS ...]): one static library per folder, made of every kvm_*.cpp in it
# (and in the extra folders given after SUBDIRS), plus its per-system folder ${KVM_SYSTEM}
# (posix/ or windows/) when it has one: a unit's system-specific half lives there under the
# same file name on both sides. A folder without sources yet gives an interface library, so
# later units can be added without touching the build.
function(kvm_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SUBDIRS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
  endforeach()
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${KVM_SYSTEM})
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${KVM_SYSTEM})
  endif()
  set(sources "")
  foreach(dir ${dirs})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/kvm_*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${dirs})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dirs})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
