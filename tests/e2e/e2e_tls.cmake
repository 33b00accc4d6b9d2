# Makes the test build's own certificate authority and a server certificate it signs for 127.0.0.1,
# so the test build trusts its fixture server and nothing else.
# Usage: cmake -DOUT_DIR=... -P e2e_tls.cmake
file(MAKE_DIRECTORY "${OUT_DIR}")
find_program(OPENSSL openssl REQUIRED)
execute_process(COMMAND "${OPENSSL}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
                        -keyout "${OUT_DIR}/ca.key" -out "${OUT_DIR}/ca.pem.tmp" -days 3650 -subj "/CN=talvex e2e CA"
                COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND "${OPENSSL}" req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
                        -keyout "${OUT_DIR}/server.key" -out "${OUT_DIR}/server.csr" -subj "/CN=127.0.0.1"
                        -addext "subjectAltName=IP:127.0.0.1,DNS:localhost"
                COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND "${OPENSSL}" x509 -req -in "${OUT_DIR}/server.csr" -CA "${OUT_DIR}/ca.pem.tmp"
                        -CAkey "${OUT_DIR}/ca.key" -CAcreateserial -out "${OUT_DIR}/server.pem" -days 3650
                        -copy_extensions copy
                COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET ERROR_QUIET)
file(RENAME "${OUT_DIR}/ca.pem.tmp" "${OUT_DIR}/ca.pem")
