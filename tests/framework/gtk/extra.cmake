# The notification test reads what a real notification server would draw with Pango.
if(TARGET framework_gtk_display_tests)
  target_link_libraries(framework_gtk_display_tests PRIVATE PkgConfig::OVERLAY_X11)
endif()
