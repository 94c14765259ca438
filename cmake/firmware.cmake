# The board image: kelvane.elf (+ .hex, .bin, .map) from App/, src/, inc/ and platform/; and
# driver_probe.elf, the same drivers and platform under a test program.

set(KELVANE_CPU_FLAGS -mcpu=cortex-m0 -mthumb)
set(KELVANE_FW_COMPILE_OPTIONS
  ${KELVANE_CPU_FLAGS} -Os -g  # DWARF for GDB (make debug); the loadable bytes are the same without it
  -ffunction-sections -fdata-sections
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -Wall -Wextra -Werror)
set(KELVANE_FW_INCLUDES
  ${CMAKE_SOURCE_DIR}/inc ${CMAKE_SOURCE_DIR}/platform ${CMAKE_SOURCE_DIR}/App)
set(KELVANE_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/platform/kelvane.ld)

# The application module, built as an object of its own and linked into the image.
add_library(main OBJECT App/main.cpp)
target_compile_options(main PRIVATE ${KELVANE_FW_COMPILE_OPTIONS})
target_include_directories(main PRIVATE ${KELVANE_FW_INCLUDES})

# An ARM image from the drivers and the platform plus `ARGN`, with the firmware's flags and memory map.
function(kelvane_image name)
  add_executable(${name} src/1wire.cpp src/usart.cpp platform/startup.cpp platform/system.cpp ${ARGN})
  set_target_properties(${name} PROPERTIES SUFFIX .elf LINK_DEPENDS ${KELVANE_LINKER_SCRIPT})
  target_compile_options(${name} PRIVATE ${KELVANE_FW_COMPILE_OPTIONS})
  target_include_directories(${name} PRIVATE ${KELVANE_FW_INCLUDES})
  # Own start-up code, no C library start-up; libgcc for the division helpers only.
  target_link_options(${name} PRIVATE
    ${KELVANE_CPU_FLAGS} -nostdlib -T ${KELVANE_LINKER_SCRIPT}
    -Wl,--gc-sections -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${name}.map -Wl,--fatal-warnings)
  target_link_libraries(${name} PRIVATE gcc)
endfunction()

kelvane_image(kelvane $<TARGET_OBJECTS:main>)

# The drivers under edge-case calls, for the system tests (tests/system/driver_edges_test.cpp).
kelvane_image(driver_probe tests/firmware/driver_probe.cpp)

add_custom_command(TARGET kelvane POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:kelvane> ${CMAKE_CURRENT_BINARY_DIR}/kelvane.hex
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:kelvane> ${CMAKE_CURRENT_BINARY_DIR}/kelvane.bin
  COMMAND ${CMAKE_SIZE} $<TARGET_FILE:kelvane>
  BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/kelvane.hex ${CMAKE_CURRENT_BINARY_DIR}/kelvane.bin
             ${CMAKE_CURRENT_BINARY_DIR}/kelvane.map
  COMMENT "kelvane.hex, kelvane.bin; section sizes:"
  VERBATIM)
