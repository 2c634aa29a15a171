# The job description and checkpoint parsers.
foreach(target vbox_job checkpoint)
  vmt_fuzzer(job_${target} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/job_${target}.cpp DEPS vmt_job)
endforeach()
