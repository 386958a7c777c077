# The "Licenses" text of the about box: the copyright files of the Debian packages whose code the
# program carries or links, one section per package, in a fixed order. Written at configure time;
# CMake reconfigures when one of the copyright files changes.

set(ZHP_THIRD_PARTY_PACKAGES
  "JUCE|juce-modules-source"
  "DejaVu fonts|fonts-dejavu-core"
  "gRPC|libgrpc++1.*"
  "Protocol Buffers|libprotobuf[0-9]*"
  "NNG|libnng1"
  "Asio|libasio-dev"
  "JSON for Modern C++|nlohmann-json3-dev"
  "RapidXml|librapidxml-dev"
  "libcurl|libcurl4"
  "Mbed TLS|libmbedtls[0-9]*"
  "libsodium|libsodium2*"
  "KISS FFT|libkissfft-float*"
  "PipeWire|libpipewire-0.3-0"
  "JACK|libjack-jackd2-0"
  "ALSA|libasound2"
  "FreeType|libfreetype6"
  "libpng|libpng16-16"
  "libjpeg-turbo|libjpeg62-turbo"
  "Expat|libexpat1"
  "zlib|zlib1g")

function(zhp_write_third_party_licenses out)
  set(text "Licenses of the libraries this program uses\n")
  foreach(entry IN LISTS ZHP_THIRD_PARTY_PACKAGES)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 title)
    list(GET parts 1 pattern)
    file(GLOB found LIST_DIRECTORIES false "/usr/share/doc/${pattern}/copyright")
    if(NOT found)
      message(WARNING "No copyright file for ${title} (/usr/share/doc/${pattern}/copyright)")
      continue()
    endif()
    list(SORT found)
    list(GET found 0 file)
    file(READ ${file} body)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    string(APPEND text "\n================================================================\n${title}\n"
                       "================================================================\n\n${body}")
  endforeach()
  # Only rewrite when the text changes, so the resources are not rebuilt at every configure.
  file(WRITE ${out}.new "${text}")
  file(COPY_FILE ${out}.new ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.new)
endfunction()
