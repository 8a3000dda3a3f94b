# The enciphered private sectors and the key records are held against
# OpenSSL's AES and MD5, which only the tests link.
find_package(OpenSSL REQUIRED)
target_link_libraries(ufdk_${name}_tests PRIVATE OpenSSL::Crypto)
