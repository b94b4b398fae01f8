# One switch for the AddressSanitizer + UndefinedBehaviorSanitizer build that CI runs.
# Applied to the whole build so that every object, generated ones included, is instrumented.
if(OAKHOARD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
