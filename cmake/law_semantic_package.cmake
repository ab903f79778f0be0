# Where the build puts the semantic service folder and its signed package
# (made by apps/law-semantic; set here so that every module sees them).
set(QM_LAW_SEMANTIC_PACKAGE_DIR ${CMAKE_BINARY_DIR}/law-semantic-package)
set(QM_LAW_SEMANTIC_HOME ${QM_LAW_SEMANTIC_PACKAGE_DIR}/law-semantic)
set(QM_LAW_SEMANTIC_ZIP ${QM_LAW_SEMANTIC_PACKAGE_DIR}/law-semantic-linux-x64.zip)

# The signing key of the semantic service package, a build-time setting
# like the update key: a minisign key pair outside the repository. The
# install script makes a local pair with Debian's minisign when none is
# set. QM_LAW_SEMANTIC_PUBLIC_KEY is the public key's Base64 line (56
# characters) that the program checks packages against.
set(_qm_semantic_key_dir "$ENV{HOME}/.config/quillmark/law-semantic-signing")
if(DEFINED ENV{XDG_CONFIG_HOME} AND NOT "$ENV{XDG_CONFIG_HOME}" STREQUAL "")
  set(_qm_semantic_key_dir "$ENV{XDG_CONFIG_HOME}/quillmark/law-semantic-signing")
endif()
set(_qm_semantic_default_key "${_qm_semantic_key_dir}/minisign.key")
if(DEFINED ENV{QM_LAW_SEMANTIC_SIGNING_KEY} AND NOT "$ENV{QM_LAW_SEMANTIC_SIGNING_KEY}" STREQUAL "")
  set(_qm_semantic_default_key "$ENV{QM_LAW_SEMANTIC_SIGNING_KEY}")
endif()
set(QM_LAW_SEMANTIC_SIGNING_KEY "${_qm_semantic_default_key}" CACHE FILEPATH
    "minisign secret key (unencrypted) that signs the semantic service package")
string(REGEX REPLACE "\\.key$" ".pub" _qm_semantic_default_pub "${QM_LAW_SEMANTIC_SIGNING_KEY}")
set(QM_LAW_SEMANTIC_PUBLIC_KEY_FILE "${_qm_semantic_default_pub}" CACHE FILEPATH
    "minisign public key file of the semantic service package")
set(QM_LAW_SEMANTIC_PUBLIC_KEY "")
if(EXISTS "${QM_LAW_SEMANTIC_SIGNING_KEY}" AND EXISTS "${QM_LAW_SEMANTIC_PUBLIC_KEY_FILE}")
  file(STRINGS "${QM_LAW_SEMANTIC_PUBLIC_KEY_FILE}" _qm_semantic_pub_lines REGEX "^[A-Za-z0-9+/=]+$")
  list(GET _qm_semantic_pub_lines 0 QM_LAW_SEMANTIC_PUBLIC_KEY)
else()
  message(WARNING "No signing key for the semantic service package at ${QM_LAW_SEMANTIC_SIGNING_KEY} "
                  "(run scripts/install-deps.sh or set QM_LAW_SEMANTIC_SIGNING_KEY); the package is left out of the build.")
endif()
