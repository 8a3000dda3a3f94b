# Makes virtual drives, runs the examples on them and compares what they read back.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(image ${WORK}/stick.img)
execute_process(COMMAND ${TOOL} emu create ${image} --family tv7122 --size 64M --hidden 2048
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot create ${image}")
endif()
execute_process(COMMAND ${SCAN} ${image} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "1 supported drive\\(s\\)\nE: USB [0-9A-F]+:[0-9A-F]+ serial ")
  message(FATAL_ERROR "scan_identity: ${rc}\n${out}${err}")
endif()
string(RANDOM LENGTH 5000 text)
file(WRITE ${WORK}/notes.txt "${text}")
execute_process(COMMAND ${STORE} ${image} ${WORK}/notes.txt ${WORK}/copy.txt
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "store_round_trip: ${rc}\n${out}${err}")
endif()
file(READ ${WORK}/copy.txt copy)
if(NOT copy STREQUAL text)
  message(FATAL_ERROR "the copy differs from the stored file")
endif()

# Provisioning: a fresh drive, and one too small for the recipe's division.
foreach(name fresh small)
  set(size 64M)
  if(name STREQUAL "small")
    set(size 8M)
  endif()
  execute_process(COMMAND ${TOOL} emu create ${WORK}/${name}.img --family tv7122 --size ${size}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot create ${name}.img")
  endif()
endforeach()
file(SHA256 ${WORK}/small.img small_before)
execute_process(COMMAND ${PROVISION} ${WORK}/fresh.img ${WORK}/small.img
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(SHA256 ${WORK}/small.img small_after)
if(NOT rc EQUAL 0 OR NOT out MATCHES "refused: luns\\[0\\]\\.label: "
   OR NOT out MATCHES "small drive refused \\(UFDK_RESULT_TOO_SMALL\\)"
   OR NOT out MATCHES "provisioned, serial SN000042")
  message(FATAL_ERROR "provision_one: ${rc}\n${out}${err}")
endif()
if(NOT small_before STREQUAL small_after)
  message(FATAL_ERROR "the refused drive was written")
endif()
