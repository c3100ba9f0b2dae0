# Writes the frame script into a C++ source as a byte array.
#   cmake -DINPUT=<script> -DTEMPLATE=<browser_frame_script.cc.in> -DOUTPUT=<.cc> -P browser_frame_script_embed.cmake
file(READ ${INPUT} CADRA_FRAME_SCRIPT_HEX HEX)
string(LENGTH "${CADRA_FRAME_SCRIPT_HEX}" hex_length)
math(EXPR CADRA_FRAME_SCRIPT_SIZE "${hex_length} / 2")
if(CADRA_FRAME_SCRIPT_SIZE EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," CADRA_FRAME_SCRIPT_BYTES "${CADRA_FRAME_SCRIPT_HEX}")
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
