# What a desktop needs to find Voxlet once installed: the desktop entry, the
# icon in the hicolor theme (scalable and the usual fixed sizes), and the
# sounds the app plays. The PNGs are rendered from the one SVG at build time.

set(VOXLET_ICON_SVG "${PROJECT_SOURCE_DIR}/assets/icons/voxlet.svg")
set(VOXLET_ICON_SIZES 16 22 24 32 48 64 128 256 512)

# The tray draws the same SVG, compiled in.
file(READ "${VOXLET_ICON_SVG}" VOXLET_APP_ICON_SVG)
string(STRIP "${VOXLET_APP_ICON_SVG}" VOXLET_APP_ICON_SVG)
configure_file("${PROJECT_SOURCE_DIR}/src/ui/app_icon_svg.h.in"
  "${PROJECT_BINARY_DIR}/src/generated/ui/app_icon_svg.h" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VOXLET_ICON_SVG}")

add_executable(voxlet_render_icon "${PROJECT_SOURCE_DIR}/cmake/tools/render_icon.cpp")
target_link_libraries(voxlet_render_icon PRIVATE Qt6::Gui Qt6::Svg)

set(voxlet_icon_pngs)
foreach(size IN LISTS VOXLET_ICON_SIZES)
  set(png "${PROJECT_BINARY_DIR}/icons/hicolor/${size}x${size}/apps/voxlet.png")
  add_custom_command(
    OUTPUT "${png}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/icons/hicolor/${size}x${size}/apps"
    COMMAND voxlet_render_icon "${VOXLET_ICON_SVG}" ${size} "${png}"
    DEPENDS voxlet_render_icon "${VOXLET_ICON_SVG}"
    COMMENT "Rendering the ${size}px icon"
    VERBATIM)
  list(APPEND voxlet_icon_pngs "${png}")
endforeach()
add_custom_target(voxlet_icons ALL DEPENDS ${voxlet_icon_pngs})

install(FILES "${PROJECT_SOURCE_DIR}/assets/voxlet.desktop" DESTINATION share/applications)
install(FILES "${VOXLET_ICON_SVG}" DESTINATION share/icons/hicolor/scalable/apps)
install(DIRECTORY "${PROJECT_BINARY_DIR}/icons/hicolor" DESTINATION share/icons)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/assets/sounds/" DESTINATION share/voxlet/sounds
  FILES_MATCHING PATTERN "*.wav")
