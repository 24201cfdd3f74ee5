# Install step run after every program file is in place: records the SHA-256
# of the service executable and of each shared library in the program folder
# in "ProgramFiles.sha256", which the service checks at every request.
set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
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
