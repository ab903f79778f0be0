# cmake -DFRONTEND=<dir> -DNODE=<node> -DDIST=<dir> -DGZ=<dir> -DGEN=<dir> -DNAME=<id> -P build_frontend.cmake
# Type-checks and builds the front end with Vite into DIST, writes the list
# of the files it produced (DIST.files), compresses each into GZ and writes
# the embedding sources for exactly those files into GEN.
foreach(v FRONTEND NODE DIST GZ GEN NAME)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "build_frontend: ${v} is not set")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/embed_sources.cmake)

set(modules ${FRONTEND}/node_modules)
if(NOT EXISTS ${modules}/vite/bin/vite.js OR NOT EXISTS ${modules}/vue-tsc/bin/vue-tsc.js)
  message(FATAL_ERROR "build_frontend: the front end's packages are missing; run scripts/install-deps.sh")
endif()

execute_process(COMMAND ${NODE} ${modules}/vue-tsc/bin/vue-tsc.js --noEmit -p ${FRONTEND}/tsconfig.json
  WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build_frontend: the type check failed")
endif()
execute_process(COMMAND ${NODE} ${modules}/vite/bin/vite.js build --logLevel warn --outDir ${DIST} --emptyOutDir
  WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build_frontend: vite build failed")
endif()

file(GLOB_RECURSE built RELATIVE ${DIST} ${DIST}/*)
list(FILTER built EXCLUDE REGEX "(^|/)\\.")
list(SORT built)
if(NOT built MATCHES "(^|;)index\\.html(;|$)")
  message(FATAL_ERROR "build_frontend: the build produced no index.html")
endif()
string(REPLACE ";" "\n" listing "${built}")
file(WRITE ${DIST}.files "${listing}\n")

file(REMOVE_RECURSE ${GZ})
set(outputs "")
foreach(rel IN LISTS built)
  set(out ${GZ}/${rel})
  get_filename_component(dir ${out} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(ARCHIVE_CREATE OUTPUT ${out} PATHS ${DIST}/${rel} FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
  list(APPEND outputs ${out})
endforeach()
qm_write_embedded_sources(${NAME} ${GZ} ${GEN} ${outputs})
# The stamp tells the build that this run finished.
file(TOUCH ${GEN}/${NAME}.stamp)
