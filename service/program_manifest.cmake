# Records the SHA-256 of the service executable and of each shared library in
# the program folder in "ProgramFiles.sha256", which the service checks at
# every request. Run as the last install step (the folder is
# DESTDIR/prefix/TAVRIK_PROGRAM_DIR), and by the package build once more after
# stripping, as `cmake -DPROGRAM_FOLDER=<dir> -P program_manifest.cmake`.
if(DEFINED PROGRAM_FOLDER)
  set(folder "${PROGRAM_FOLDER}")
else()
  set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  if(DEFINED TAVRIK_PROGRAM_DIR AND NOT TAVRIK_PROGRAM_DIR STREQUAL ".")
    set(folder "${folder}/${TAVRIK_PROGRAM_DIR}")
  endif()
endif()
file(GLOB candidates LIST_DIRECTORIES false RELATIVE "${folder}"
     "${folder}/TavrikRdService" "${folder}/*.so" "${folder}/*.so.*")
list(SORT candidates)
set(manifest "")
foreach(name IN LISTS candidates)
  file(SHA256 "${folder}/${name}" digest)
  string(APPEND manifest "${digest}  ${name}\n")
endforeach()
file(WRITE "${folder}/ProgramFiles.sha256" "${manifest}")
message(STATUS "Program file digests: ${folder}/ProgramFiles.sha256")
