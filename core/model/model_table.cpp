#include "core/model/model_table.h"

// The table stands alone in its file, defining nothing else, so that a test build of the program can
// link a generated table in its place.
namespace talvex {

const ModelSpec& default_model() {
  static const ModelSpec spec{
      std::string(kDefaultModelId),
      std::string(kPublicModelHost) +
          "/lumen-quokkas/sherpa-onnx-nemo-parakeet-ultra-int8/resolve/f7bc472677ff70be95cdb0ef9df509fee6f5ec0b",
      {
          {"tokens.txt", "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d", 93'939},
          {"decoder.int8.onnx", "94373c6405c8149d1c9d1e9862514e0e3e88dab1c7de18fac9d5df9c6ba5efdd", 11'845'275},
          {"joiner.int8.onnx", "8a71aaccfdba3d451775507a889afd2257d2e754463fd81095a8c8f290f924c2", 6'355'277},
          {"encoder.int8.onnx", "8bd3b8dc07056def6dfd19910e9f90c9e1a4e7e20901f58bdfe2a570a8081a2a", 652'282'340},
      },
  };
  return spec;
}

}  // namespace talvex
