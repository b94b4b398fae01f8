# Warning flags live on an INTERFACE target that our own targets link PRIVATE;
# generated and third-party code does not get them.
add_library(oakhoard_warnings INTERFACE)
target_compile_options(oakhoard_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(OAKHOARD_WERROR)
  target_compile_options(oakhoard_warnings INTERFACE -Werror)
endif()
