#pragma once
// Exponential and GELU on AVX-512 and on AVX2 vectors, for the networks' own kernels
// (softmax, the feed-forward activation) where calling the C library once
// per element costs more than the products around it. Callers choose each
// form only where the processor has its instructions; the portable loops use <cmath>.
//
// Precision: exp within about 2 float ulps for arguments at or below zero;
// erf within 2e-7 absolute (so GELU within that times |x|/2).

#if defined(__x86_64__)
#include <immintrin.h>

// GCC 12's AVX-512 headers build their "undefined" vectors by
// self-initialisation, which its optimiser then reports as (maybe)
// uninitialised in every function that inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace voxlet::vec512 {

#define VOXLET_AVX512_MATH __attribute__((target("avx512f,fma"), always_inline)) inline

// e^x for x ≤ 0; below -87 the result is the smallest normal float's order,
// not zero (callers that need exact zeros mask them).
VOXLET_AVX512_MATH __m512 expNonPositive(__m512 x) {
  x = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  // Taylor to r^6 over |r| ≤ ln2/2: the first dropped term is below 1.2e-7.
  __m512 p = _mm512_set1_ps(1.0f / 720.0f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}

// x·Φ(x) = x/2·(1 + erf(x/√2)), erf by Abramowitz and Stegun's 7.1.26.
VOXLET_AVX512_MATH __m512 geluErf(__m512 x) {
  const __m512 z = _mm512_mul_ps(_mm512_abs_ps(x), _mm512_set1_ps(0.70710678118654752f));
  const __m512 t = _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_fmadd_ps(z, _mm512_set1_ps(0.3275911f), _mm512_set1_ps(1.0f)));
  __m512 poly = _mm512_set1_ps(1.061405429f);
  poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(-1.453152027f));
  poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(1.421413741f));
  poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(-0.284496736f));
  poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(0.254829592f));
  poly = _mm512_mul_ps(poly, t);
  // erf(|x|/√2) = 1 - poly·e^(-z²); Φ(x) = 1/2 ± erf/2 by the sign of x.
  const __m512 tail = _mm512_mul_ps(poly, expNonPositive(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_mul_ps(z, z))));
  const __m512 half = _mm512_set1_ps(0.5f);
  const __m512 erfHalf = _mm512_fnmadd_ps(tail, half, half);  // erf(|x|/√2)/2
  const __mmask16 negative = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ);
  const __m512 phi = _mm512_mask_sub_ps(_mm512_add_ps(half, erfHalf), negative, half, erfHalf);
  return _mm512_mul_ps(x, phi);
}

#undef VOXLET_AVX512_MATH

}  // namespace voxlet::vec512

namespace voxlet::vec256 {

// e^x for x ≤ 0, as vec512::expNonPositive.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 expNonPositive(__m256 x) {
  x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.0f / 720.0f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 120.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 24.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 6.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
  // 2^n built in the exponent bits: n ≥ -126 above, a normal float.
  const __m256i exponent =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(exponent));
}

// GELU in the same operations as vec512::geluErf, lane for lane, so that a
// network gives the same outputs on either processor.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 geluErf(__m256 x) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 z = _mm256_mul_ps(_mm256_and_ps(x, magnitude), _mm256_set1_ps(0.70710678118654752f));
  const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(z, _mm256_set1_ps(0.3275911f), _mm256_set1_ps(1.0f)));
  __m256 poly = _mm256_set1_ps(1.061405429f);
  poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(-1.453152027f));
  poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(1.421413741f));
  poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(-0.284496736f));
  poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(0.254829592f));
  poly = _mm256_mul_ps(poly, t);
  const __m256 tail = _mm256_mul_ps(poly, expNonPositive(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(z, z))));
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 erfHalf = _mm256_fnmadd_ps(tail, half, half);
  const __m256 negative = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
  const __m256 phi = _mm256_blendv_ps(_mm256_add_ps(half, erfHalf), _mm256_sub_ps(half, erfHalf), negative);
  return _mm256_mul_ps(x, phi);
}

}  // namespace voxlet::vec256

#pragma GCC diagnostic pop
#endif
