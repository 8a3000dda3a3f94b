# Key records and digests are held against OpenSSL, which only the tests link.
find_package(OpenSSL REQUIRED)
target_link_libraries(ufdk_${name}_tests PRIVATE OpenSSL::Crypto)
