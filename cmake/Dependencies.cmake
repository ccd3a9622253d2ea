# Every third-party library, found once. scripts/install-deps.sh installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(Boost 1.81 REQUIRED CONFIG)
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  target_include_directories(Boost::headers INTERFACE ${Boost_INCLUDE_DIRS})
endif()
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
# GoogleTest declares the tests: without it (a machine set up by `make run` only) the program is
# configured alone and `make test` installs it.
find_package(GTest)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)   # target: PNG::PNG
find_package(JPEG REQUIRED)  # target: JPEG::JPEG (libjpeg-turbo)

# Asio is used header-only, with coroutines.
add_library(vellumo_asio INTERFACE)
target_link_libraries(vellumo_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(vellumo_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(URING REQUIRED IMPORTED_TARGET liburing)
find_package(mimalloc 2.0 REQUIRED CONFIG)  # target: mimalloc
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# WebKit's flags ask for every symbol of a program that links it to be exported, for modules
# that look the program's own functions up by name; nothing here does. The program then exports
# only what the libraries it links refer to (the allocator's operator new and delete among them),
# and the symbols that the libraries bind at start are not first looked up in tens of thousands
# of the program's own.
get_target_property(WEBKIT_LINK_OPTIONS PkgConfig::WEBKIT INTERFACE_LINK_OPTIONS)
if(WEBKIT_LINK_OPTIONS)
  list(REMOVE_ITEM WEBKIT_LINK_OPTIONS "-Wl,--export-dynamic" "-rdynamic")
  set_property(TARGET PkgConfig::WEBKIT PROPERTY INTERFACE_LINK_OPTIONS ${WEBKIT_LINK_OPTIONS})
endif()
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
find_library(BZ2_LIBRARY bz2 REQUIRED)
# Protocol Buffers 3.21: the full runtime, and protoc for the library's .proto files.
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf>=3.21)
find_program(PROTOC_EXECUTABLE protoc REQUIRED)
# gRPC 1.51 (grpc++) for the library's remote transport.
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)

# The remote transport's stack (gRPC and what it is built on: absl, upb, re2, c-ares, address
# sorting; and protobuf) is 48 shared libraries, 32 of which nothing else in the desktop program
# maps. Mapped at every start, each was one more library for every symbol look-up of the
# window's libraries to pass, for a transport that most runs never use; so the program links
# Debian's static archives of them.
# A target asks for that with the VELLUMO_STATIC_REMOTE_STACK property; every other one (the
# tests, the probes, the benchmarks) links the shared libraries.
# The archives' symbols are never exported (--exclude-libs): WebKit's AV1 decoder maps the
# shared absl into the same process, and with an exported copy the loader would bind some of
# that library's calls to the program's copy and leave its data in the shared one. So each
# copy is whole and its own; nothing of one is handed to the other.
set(remote_stack_archives "")
set(remote_stack_archive_names "")
set(remote_stack_system_libraries "")
foreach(name IN LISTS GRPCPP_STATIC_LIBRARIES PROTOBUF_STATIC_LIBRARIES)
  if(name MATCHES "^(grpc\\+\\+|grpc|gpr|upb|address_sorting|re2|cares|protobuf|absl_[a-z0-9_]+)$")
    string(MAKE_C_IDENTIFIER "VELLUMO_ARCHIVE_${name}" archive_variable)
    if(VELLUMO_INSTRUMENTED_PREFIX)
      unset(${archive_variable} CACHE)  # looked up again: the instrumented copy, where there is one
    endif()
    find_library(${archive_variable} NAMES lib${name}.a REQUIRED)
    list(APPEND remote_stack_archives ${${archive_variable}})
    list(APPEND remote_stack_archive_names lib${name}.a)
  else()
    list(APPEND remote_stack_system_libraries ${name})
  endif()
endforeach()
list(REMOVE_DUPLICATES remote_stack_archives)
list(REMOVE_DUPLICATES remote_stack_archive_names)
list(REMOVE_DUPLICATES remote_stack_system_libraries)
list(JOIN remote_stack_archive_names ":" remote_stack_excluded)
add_library(vellumo_remote_stack_static INTERFACE)
# One group, searched again until nothing more resolves, so the archives' order (pkg-config's,
# with repeats) does not decide what is found.
target_link_libraries(vellumo_remote_stack_static INTERFACE
  "$<LINK_GROUP:RESCAN,${remote_stack_archives}>" ${remote_stack_system_libraries} Threads::Threads)
target_link_options(vellumo_remote_stack_static INTERFACE "LINKER:--exclude-libs=${remote_stack_excluded}")
set(static_remote_stack "$<BOOL:$<TARGET_PROPERTY:VELLUMO_STATIC_REMOTE_STACK>>")
set_property(TARGET PkgConfig::GRPCPP PROPERTY INTERFACE_LINK_LIBRARIES
  "$<IF:${static_remote_stack},vellumo_remote_stack_static,${GRPCPP_LINK_LIBRARIES}>")
set_property(TARGET PkgConfig::PROTOBUF PROPERTY INTERFACE_LINK_LIBRARIES
  "$<IF:${static_remote_stack},vellumo_remote_stack_static,${PROTOBUF_LINK_LIBRARIES}>")

# BLAKE3: the official C implementation shipped with Debian's librust-blake3-dev,
# compiled here from the system's copy (nothing of it is kept in this repository).
file(GLOB BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_DIRS)
list(GET BLAKE3_DIRS -1 BLAKE3_C_DIR)
if(NOT EXISTS ${BLAKE3_C_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps.sh")
endif()
add_library(vellumo_blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S
  ${CMAKE_SOURCE_DIR}/common/digest/blake3_ready.c)
target_include_directories(vellumo_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
# The features' detection runs once as the program loads (common/digest/blake3_ready.c).
target_link_options(vellumo_blake3 INTERFACE "LINKER:--undefined=vellumo_blake3_ready")
set_target_properties(vellumo_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Document text (the document worker): PDF, encodings, HTML, XML, legacy workbooks.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(FREEXL REQUIRED IMPORTED_TARGET freexl)

# QUIC for the storage transport: ngtcp2 with its GnuTLS crypto back end.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET GLOBAL libngtcp2)
pkg_check_modules(NGTCP2_CRYPTO_GNUTLS REQUIRED IMPORTED_TARGET GLOBAL libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET GLOBAL gnutls)
