# cmake -DIN=<file> -DOUT=<file.gz> -P gzip_file.cmake
# Writes IN gzip-compressed to OUT (a bare gzip stream, no archive around
# it); the file appears under its final name only when it is complete.
get_filename_component(out_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
set(tmp ${OUT}.tmp)
file(ARCHIVE_CREATE OUTPUT ${tmp} PATHS ${IN} FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
file(RENAME ${tmp} ${OUT})
