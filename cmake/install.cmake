# What `cmake --install` puts where, as a Linux user expects it:
#   bin/velmor                         the command
#   lib/velmor/                        its private libraries: libvelmorplatform.so, the host
#                                      module Torvane_VELMOR.so (velmor's default module, found
#                                      beside the platform library) and stdole2.tlb (the
#                                      platform's system folder)
#   lib/velmor/host32/                 the same for 32-bit x86, from the host32 build: the velmor
#                                      a 64-bit velmor hands a 32-bit Windows module to
#   share/velmor/win32/, win64/        Torvane_VELMOR.DLL for 32- and 64-bit Windows (data to
#                                      Linux, the same on every architecture), when built
#   share/man/man1/velmor.1            the manual page, made from velmor's own help
#   share/bash-completion/completions/velmor, share/zsh/site-functions/_velmor
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(velmor_bin lib/velmor/host32)
  set(velmor_lib lib/velmor/host32)
  set_target_properties(velmor PROPERTIES INSTALL_RPATH "$ORIGIN")
else()
  set(velmor_bin bin)
  set(velmor_lib lib/velmor)
  set_target_properties(velmor PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/velmor")
endif()
install(TARGETS velmor RUNTIME DESTINATION ${velmor_bin})
install(TARGETS velmor_platform LIBRARY DESTINATION ${velmor_lib})
install(TARGETS Torvane_VELMOR LIBRARY DESTINATION ${velmor_lib})
install(FILES ${CMAKE_BINARY_DIR}/stdole2.tlb DESTINATION ${velmor_lib})

# The manual page is velmor's help itself, printed by the velmor just built, dated as the
# DLL is stamped (SOURCE_DATE_EPOCH), so that the page is the same in every build.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(velmor_man_epoch $ENV{SOURCE_DATE_EPOCH})
else()
  set(velmor_man_epoch 1767225600)  # 2026-01-01, the DLL's default stamp
endif()
set(VELMOR_MAN_PAGE ${CMAKE_BINARY_DIR}/velmor.1)
add_custom_command(
  OUTPUT ${VELMOR_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${velmor_man_epoch}
          sh -c "\"$0\" help --man > \"$1\"" $<TARGET_FILE:velmor> ${VELMOR_MAN_PAGE}
  DEPENDS velmor Torvane_VELMOR
  VERBATIM)
add_custom_target(velmor_man_page ALL DEPENDS ${VELMOR_MAN_PAGE})

if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  install(FILES ${VELMOR_MAN_PAGE} DESTINATION share/man/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/velmor.bash DESTINATION share/bash-completion/completions
    RENAME velmor)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/_velmor DESTINATION share/zsh/site-functions)
  set(VELMOR_WIN64_DLL_INSTALLED ${PROJECT_SOURCE_DIR}/build/win64/Torvane_VELMOR.DLL)
  install(FILES ${VELMOR_WIN32_DLL} DESTINATION share/velmor/win32 OPTIONAL)
  install(FILES ${VELMOR_WIN64_DLL_INSTALLED} DESTINATION share/velmor/win64 OPTIONAL)
endif()
