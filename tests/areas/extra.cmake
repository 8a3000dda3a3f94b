# The key records are held against OpenSSL's AES, which only the tests link.
find_package(OpenSSL REQUIRED)
target_link_libraries(ufdk_${name}_tests PRIVATE OpenSSL::Crypto)
