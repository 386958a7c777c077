# JUCE, built once: one static target (zhp_juce) of every module the application uses, compiled
# from Debian's juce-modules-source. The app_* libraries, their tests and the program link zhp_juce
# and never a JUCE module target, so the tree compiles JUCE exactly once.
#
# The module targets that find_package(JUCE) defines would add NDEBUG to every target linking them,
# which would switch off assert() in our own code (Release keeps assertions here). zhp_juce
# therefore compiles the module sources itself and exports only the definitions the JUCE headers
# need to agree with the compiled library: the module list, the configuration flags and the debug
# state (_NDEBUG outside Debug, which JUCE reads and <cassert> does not).
#
# find_package(JUCE) still provides juce_add_binary_data (with Debian's juceaide) and
# juce_add_gui_app for the program.

find_package(JUCE 7.0.5 CONFIG REQUIRED)

set(ZHP_JUCE_MODULES
  juce_core juce_events juce_data_structures juce_cryptography
  juce_audio_basics juce_audio_devices juce_audio_formats juce_audio_processors juce_audio_utils
  juce_graphics juce_gui_basics juce_gui_extra)

# Configuration every translation unit that sees a JUCE header must share with the library.
set(ZHP_JUCE_DEFINITIONS
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=1
  # The program brings its own JACK device type (src/app/shell/JackAudio.cpp): the framework's reads
  # the graph's names unchecked.
  JUCE_JACK=0
  JUCE_MODAL_LOOPS_PERMITTED=1
  JUCE_USE_OGGVORBIS=0
  JUCE_USE_FLAC=0
  JUCE_LOG_ASSERTIONS=1
  $<IF:$<CONFIG:Debug>,DEBUG=1;_DEBUG=1,_NDEBUG=1>)

function(zhp_add_juce)
  if(TARGET zhp_juce)
    return()
  endif()

  # Debian builds JUCE without its bundled codecs and image libraries: link the system ones.
  pkg_check_modules(ZHP_JUCE_DEPS REQUIRED IMPORTED_TARGET
    freetype2 alsa libcurl libpng libjpeg zlib)

  set(sources "")
  foreach(module IN LISTS ZHP_JUCE_MODULES)
    list(APPEND sources ${JUCE_MODULES_DIR}/${module}/${module}.cpp)
    list(APPEND ZHP_JUCE_DEFINITIONS JUCE_MODULE_AVAILABLE_${module}=1)
  endforeach()

  add_library(zhp_juce STATIC ${sources})
  # JUCE's own warnings are not ours to fix; consumers see its headers as system headers.
  target_include_directories(zhp_juce SYSTEM PUBLIC ${JUCE_MODULES_DIR})
  target_compile_definitions(zhp_juce PUBLIC ${ZHP_JUCE_DEFINITIONS})
  target_compile_features(zhp_juce PUBLIC cxx_std_17)
  target_compile_options(zhp_juce PRIVATE -w)
  zhp_fuzz_uninstrumented(zhp_juce)
  # Except its core module, under AddressSanitizer alone: outside bytes the fuzz programs make into
  # framework strings are copied by the framework's own string code, whose write past a block is
  # seen only there.
  if(ZHP_FUZZ)
    set_source_files_properties(${JUCE_MODULES_DIR}/juce_core/juce_core.cpp PROPERTIES
      COMPILE_OPTIONS "-fsanitize=address;-fno-omit-frame-pointer")
  endif()
  # A GPL build may leave out the framework's start-up splash, which covers the editor's meters for
  # seconds at every start. Only the splash's own source reads the flag.
  target_compile_definitions(zhp_juce PRIVATE JUCE_DISPLAY_SPLASH_SCREEN=0)
  target_link_libraries(zhp_juce PUBLIC PkgConfig::ZHP_JUCE_DEPS Threads::Threads ${CMAKE_DL_LIBS} rt)
endfunction()

# zhp_juce_resources(target NAMESPACE ns SOURCES files...): juce_add_binary_data whose generated
# code is rebuilt when a resource file changes (JUCE's own rule only watches the list of names).
function(zhp_juce_resources target)
  cmake_parse_arguments(ARG "" "NAMESPACE;HEADER_NAME" "SOURCES" ${ARGN})
  set(extra "")
  if(ARG_HEADER_NAME)
    set(extra HEADER_NAME ${ARG_HEADER_NAME})
  endif()
  juce_add_binary_data(${target} NAMESPACE ${ARG_NAMESPACE} ${extra} SOURCES ${ARG_SOURCES})
  set(folder "${CMAKE_CURRENT_BINARY_DIR}/juce_binarydata_${target}/JuceLibraryCode")
  add_custom_command(OUTPUT "${folder}/BinaryData1.cpp" APPEND DEPENDS ${ARG_SOURCES})
endfunction()
