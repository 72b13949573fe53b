#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian machine.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

debian_packages=(
  cmake ninja-build g++ ccache pkg-config
  libssl-dev openssl          # TLS client, and the test pool's certificates / s_server peer
  librust-blake3-dev          # official BLAKE3 C sources, built as a static library by CMake
  b3sum                       # an independent BLAKE3 implementation used as a test oracle
  libgtest-dev libgmock-dev googletest
  python3 python3-pip
)
cutlass_wheel="nvidia-cutlass==4.2.0.0"

missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python=$(command -v python3)
if ! "$python" -c "import cutlass_library" 2>/dev/null \
   || [ "$("$python" -m pip show nvidia-cutlass 2>/dev/null | sed -n 's/^Version: //p')" != "4.2.0.0" ]; then
  # --no-deps: only the headers are wanted, not the Python DSL's heavy dependencies.
  "$python" -m pip install --quiet --no-deps "$cutlass_wheel" \
    || "$python" -m pip install --quiet --no-deps --break-system-packages "$cutlass_wheel"
fi

# cuobjdump and nvdisasm (this toolkit install has neither) for the kernel census of every
# build: the two PyPI packages, in one pip call.
census_tools=("nvidia-cuda-cuobjdump>=13.0,<14" "nvidia-cuda-nvdisasm>=13.0,<14")
if ! "$python" -m pip show nvidia-cuda-cuobjdump >/dev/null 2>&1 \
   || ! "$python" -m pip show nvidia-cuda-nvdisasm >/dev/null 2>&1; then
  "$python" -m pip install --quiet "${census_tools[@]}" \
    || "$python" -m pip install --quiet --break-system-packages "${census_tools[@]}"
fi

# The CUDA 12.9 assembler (ptxas of nvidia-cuda-nvcc-cu12): CUDA 13 has no 7.0 target, and the
# build assembles the 7.0 (Volta) machine code with it (cmake/CudaUnits.cmake; -DKOVRA_SM70=OFF
# builds without 7.0 instead).
volta_assembler="nvidia-cuda-nvcc-cu12>=12.9,<13"
if [[ "$("$python" -m pip show nvidia-cuda-nvcc-cu12 2>/dev/null | sed -n 's/^Version: //p')" != 12.9.* ]]; then
  "$python" -m pip install --quiet "$volta_assembler" \
    || "$python" -m pip install --quiet --break-system-packages "$volta_assembler"
fi

command -v nvcc >/dev/null || [ -x /usr/local/cuda/bin/nvcc ] || {
  echo "install-deps: the CUDA 13 toolkit (nvcc) is required and is not installed" >&2
  exit 1
}
echo "install-deps: ok"
