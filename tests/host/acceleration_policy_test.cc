#include "host/gtk/acceleration_policy.h"

#include <gtest/gtest.h>

namespace cadra::host::gtk {
namespace {

struct Case {
  const char* renderer;
  AccelerationPolicy policy;
};

TEST(AccelerationPolicy, SoftwareRenderersPaintWithoutCompositingAndGpusKeepTheDefault) {
  const Case cases[] = {
      // Mesa's software driver by its name, and its rasterisers as Xvfb,
      // containers and most remote desktops report them, also under Zink.
      {"swrast", AccelerationPolicy::never},
      {"kms_swrast", AccelerationPolicy::never},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", AccelerationPolicy::never},
      {"softpipe", AccelerationPolicy::never},
      {"zink Vulkan 1.3(llvmpipe (LLVM 17.0.6, 256 bits) (MESA_LLVMPIPE))", AccelerationPolicy::never},
      {"zink Vulkan 1.3(lavapipe)", AccelerationPolicy::never},
      {"Software Rasterizer", AccelerationPolicy::never},
      {"Google SwiftShader", AccelerationPolicy::never},
      {"D3D12 (Microsoft Basic Render Driver)", AccelerationPolicy::never},
      // Real GPUs, and virtual ones backed by the host's GPU, by Mesa's
      // driver name or by their renderer.
      {"iris", AccelerationPolicy::engine_default},
      {"radeonsi", AccelerationPolicy::engine_default},
      {"virtio_gpu", AccelerationPolicy::engine_default},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", AccelerationPolicy::engine_default},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", AccelerationPolicy::engine_default},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", AccelerationPolicy::engine_default},
      {"virgl (NVIDIA GeForce GTX 1080)", AccelerationPolicy::engine_default},
      {"SVGA3D; build: RELEASE;  LLVM;", AccelerationPolicy::engine_default},
      {"D3D12 (NVIDIA GeForce RTX 4070)", AccelerationPolicy::engine_default},
      // No GL reached: the engine decides.
      {"", AccelerationPolicy::engine_default},
  };
  for (const auto& [renderer, policy] : cases) {
    EXPECT_EQ(acceleration_policy_for_renderer(renderer), policy) << renderer;
  }
}

}  // namespace
}  // namespace cadra::host::gtk
