#pragma once
// The samplers of ML-DSA: the public matrix, the secret vectors, the masks and the challenge.
#include <array>
#include <cstdint>

#include "core/identity/mldsa65_poly.hpp"
#include "core/util/bytes.hpp"

namespace vek::mldsa65 {

// ExpandA: the k x l matrix in the NTT domain from the 32-byte rho.
void expand_a(Matrix& a, ByteView rho);
// ExpandS: s1 and s2 with coefficients in [-eta, eta] from the 64-byte rho'.
void expand_s(VecL& s1, VecK& s2, ByteView rho_prime);
// ExpandMask: y with coefficients in (-gamma1, gamma1] from the 64-byte rho'' and counter kappa.
void expand_mask(VecL& y, ByteView rho_pp, std::uint16_t kappa);
// SampleInBall: the challenge polynomial (tau coefficients of +-1) from c-tilde.
void sample_in_ball(Poly& c, ByteView c_tilde);

}  // namespace vek::mldsa65
