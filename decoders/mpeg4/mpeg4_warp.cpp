#include "decoders/mpeg4/mpeg4_warp.h"

#include <algorithm>

namespace visualdec {

namespace {

// Division rounded to the nearest integer, halves away from zero (d > 0).
int64_t divRound(int64_t n, int64_t d) {
  return n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d);
}

// Division rounded toward minus infinity (d != 0).
template <typename T>
T divFloor(T n, T d) {
  if (d < 0) {
    n = -n;
    d = -d;
  }
  T q = n / d;
  if (n % d != 0 && n < 0) --q;
  return q;
}

int log2Ceil(int v) {
  int k = 0;
  while ((1 << k) < v) ++k;
  return k;
}

inline uint8_t sampleAt(const uint8_t* src, int step, const WarpRect& r, int64_t x, int64_t y) {
  const int64_t cx = std::clamp<int64_t>(x, r.x, r.x + r.width - 1);
  const int64_t cy = std::clamp<int64_t>(y, r.y, r.y + r.height - 1);
  return src[(cy - r.y) * step + (cx - r.x)];
}

// Bilinear sample at (f, g) in 1/s units; positions beyond the rectangle take its
// edge samples, whatever border the plane has.
inline uint8_t interpolate(const uint8_t* src, int step, const WarpRect& r, int64_t f, int64_t g,
                           int shift, int rounding) {
  const int s = 1 << shift;
  const int64_t xi = f >> shift, yi = g >> shift;
  const int rx = static_cast<int>(f & (s - 1)), ry = static_cast<int>(g & (s - 1));
  const int p00 = sampleAt(src, step, r, xi, yi), p10 = sampleAt(src, step, r, xi + 1, yi);
  const int p01 = sampleAt(src, step, r, xi, yi + 1), p11 = sampleAt(src, step, r, xi + 1, yi + 1);
  const int v = (s - ry) * ((s - rx) * p00 + rx * p10) + ry * ((s - rx) * p01 + rx * p11);
  return static_cast<uint8_t>((v + (s * s) / 2 - rounding) >> (2 * shift));
}

WarpRect chromaOf(const WarpRect& r) {
  return {r.x >> 1, r.y >> 1, std::max(1, (r.width + 1) >> 1), std::max(1, (r.height + 1) >> 1)};
}

}  // namespace

void Mpeg4WarpInit(Mpeg4WarpSpec* w, const int32_t du[4], const int32_t dv[4], int points,
                   int spriteEnable, int accuracy, int rounding, int quarter, int fcode,
                   const WarpRect& sprite, const WarpRect& vop) {
  *w = Mpeg4WarpSpec{};
  w->points = std::clamp(points, 0, 4);
  w->accuracyShift = std::clamp(accuracy, 0, 3) + 1;
  w->rounding = rounding & 1;
  w->quarter = quarter ? 1 : 0;
  w->fcode = std::clamp(fcode, 1, 7);
  w->sprite = sprite;
  w->sprite.width = std::max(1, sprite.width);
  w->sprite.height = std::max(1, sprite.height);
  w->vop = vop;
  const int64_t s = int64_t{1} << w->accuracyShift;
  w->rhoShift = 4 - w->accuracyShift;
  const int64_t r = int64_t{1} << w->rhoShift;
  const int64_t W = std::max(1, vop.width), H = std::max(1, vop.height);
  const int64_t i0 = vop.x, j0 = vop.y;
  const int64_t iv[4] = {i0, i0 + W, i0, i0 + W};
  const int64_t jv[4] = {j0, j0, j0 + H, j0 + H};
  int64_t u[4] = {}, v[4] = {};
  for (int k = 0; k < w->points; ++k) {
    u[k] = du[k];
    v[k] = dv[k];
  }
  // Each point's trajectory is coded relative to the points before it.
  const int64_t su[4] = {u[0], u[0] + u[1], u[0] + u[2], u[0] + u[1] + u[2] + u[3]};
  const int64_t sv[4] = {v[0], v[0] + v[1], v[0] + v[2], v[0] + v[1] + v[2] + v[3]};
  for (int k = 0; k < 4; ++k) {
    w->ip[k] = (s / 2) * (2 * iv[k] + su[k]);
    w->jp[k] = (s / 2) * (2 * jv[k] + sv[k]);
  }
  w->alpha = log2Ceil(static_cast<int>(W));
  w->beta = log2Ceil(static_cast<int>(H));
  const int64_t Wp = int64_t{1} << w->alpha, Hp = int64_t{1} << w->beta;
  const int64_t* ip = w->ip;
  const int64_t* jp = w->jp;
  w->i1v = 16 * (i0 + Wp) +
           divRound((W - Wp) * (r * ip[0] - 16 * i0) + Wp * (r * ip[1] - 16 * iv[1]), W);
  w->j1v = 16 * j0 + divRound((W - Wp) * (r * jp[0] - 16 * j0) + Wp * (r * jp[1] - 16 * jv[1]), W);
  w->i2v = 16 * i0 + divRound((H - Hp) * (r * ip[0] - 16 * i0) + Hp * (r * ip[2] - 16 * iv[2]), H);
  w->j2v = 16 * (j0 + Hp) +
           divRound((H - Hp) * (r * jp[0] - 16 * j0) + Hp * (r * jp[2] - 16 * jv[2]), H);

  // Affine forms: F = (base + xi * i + xj * j) >> shift over absolute coordinates.
  int64_t lx0 = 0, ly0 = 0;
  switch (w->points) {
    case 0:
      w->lxi = s;
      w->lyj = s;
      lx0 = s * i0;
      ly0 = s * j0;
      w->lshift = 0;
      w->cxi = s;
      w->cyj = s;
      w->cshift = 0;
      break;
    case 1:
      w->lxi = s;
      w->lyj = s;
      lx0 = ip[0];
      ly0 = jp[0];
      w->cxi = s;
      w->cyj = s;
      w->cx0 = ((ip[0] >> 1) | (ip[0] & 1)) - s * (i0 / 2);
      w->cy0 = ((jp[0] >> 1) | (jp[0] & 1)) - s * (j0 / 2);
      w->cshift = 0;
      break;
    case 2: {
      const int64_t a = -r * ip[0] + w->i1v, b = r * jp[0] - w->j1v;
      const int64_t c = -r * jp[0] + w->j1v;
      w->lxi = a;
      w->lxj = b;
      w->lyi = c;
      w->lyj = a;
      w->lshift = w->alpha + w->rhoShift;
      lx0 = ip[0];
      ly0 = jp[0];
      w->cxi = 4 * a;
      w->cxj = 4 * b;
      w->cx0 = a * (1 - 2 * i0) + b * (1 - 2 * j0) + 2 * Wp * r * ip[0] - 16 * Wp;
      w->cyi = 4 * c;
      w->cyj = 4 * a;
      w->cy0 = c * (1 - 2 * i0) + a * (1 - 2 * j0) + 2 * Wp * r * jp[0] - 16 * Wp;
      w->cshift = w->alpha + w->rhoShift + 2;
      break;
    }
    case 3: {
      const int64_t a = (-r * ip[0] + w->i1v) * Hp, b = (-r * ip[0] + w->i2v) * Wp;
      const int64_t c = (-r * jp[0] + w->j1v) * Hp, d = (-r * jp[0] + w->j2v) * Wp;
      w->lxi = a;
      w->lxj = b;
      w->lyi = c;
      w->lyj = d;
      w->lshift = w->alpha + w->beta + w->rhoShift;
      lx0 = ip[0];
      ly0 = jp[0];
      w->cxi = 4 * a;
      w->cxj = 4 * b;
      w->cx0 = a * (1 - 2 * i0) + b * (1 - 2 * j0) + 2 * Wp * Hp * r * ip[0] - 16 * Wp * Hp;
      w->cyi = 4 * c;
      w->cyj = 4 * d;
      w->cy0 = c * (1 - 2 * i0) + d * (1 - 2 * j0) + 2 * Wp * Hp * r * jp[0] - 16 * Wp * Hp;
      w->cshift = w->alpha + w->beta + w->rhoShift + 2;
      break;
    }
    default: {
      const int64_t g = ((ip[0] - ip[1] - ip[2] + ip[3]) * (jp[2] - jp[3]) -
                         (ip[2] - ip[3]) * (jp[0] - jp[1] - jp[2] + jp[3])) *
                        H;
      const int64_t h = ((ip[1] - ip[3]) * (jp[0] - jp[1] - jp[2] + jp[3]) -
                         (ip[0] - ip[1] - ip[2] + ip[3]) * (jp[1] - jp[3])) *
                        W;
      const int64_t D = (ip[1] - ip[3]) * (jp[2] - jp[3]) - (ip[2] - ip[3]) * (jp[1] - jp[3]);
      w->pg = g;
      w->ph = h;
      w->pD = D;
      w->pa = D * (ip[1] - ip[0]) * H + g * ip[1];
      w->pb = D * (ip[2] - ip[0]) * W + h * ip[2];
      w->pc = D * ip[0] * W * H;
      w->pd = D * (jp[1] - jp[0]) * H + g * jp[1];
      w->pe = D * (jp[2] - jp[0]) * W + h * jp[2];
      w->pf = D * jp[0] * W * H;
      break;
    }
  }
  if (w->points < 4) {
    w->lx0 = (lx0 << w->lshift) - w->lxi * i0 - w->lxj * j0;
    w->ly0 = (ly0 << w->lshift) - w->lyi * i0 - w->lyj * j0;
  }
  // The encoder of global-motion streams and both decoders that read them take
  // each warped position to the nearest 1/s step, not the step below; rounding
  // down leaves rotated or zoomed pictures a fraction off and the error grows
  // with every picture predicted from them (panning streams coded with three
  // points are affected too; only one-point translations are not).
  if (spriteEnable == 2 && (w->points == 2 || w->points == 3)) {
    w->nearestPositions = true;
    if (w->lshift) {
      w->lx0 += int64_t{1} << (w->lshift - 1);
      w->ly0 += int64_t{1} << (w->lshift - 1);
    }
    w->cx0 += int64_t{1} << (w->cshift - 1);
    w->cy0 += int64_t{1} << (w->cshift - 1);
  }
}

void Mpeg4WarpLumaPosition(const Mpeg4WarpSpec& w, int i, int j, int64_t* f, int64_t* g) {
  if (w.points == 4) {
    using Wide = __int128;
    const Wide x = i - w.vop.x, y = j - w.vop.y;
    const Wide den = Wide{w.pg} * x + Wide{w.ph} * y + Wide{w.pD} * w.vop.width * w.vop.height;
    if (den == 0) {
      *f = int64_t{i} << w.accuracyShift;
      *g = int64_t{j} << w.accuracyShift;
      return;
    }
    *f = static_cast<int64_t>(divFloor<Wide>(Wide{w.pa} * x + Wide{w.pb} * y + w.pc, den));
    *g = static_cast<int64_t>(divFloor<Wide>(Wide{w.pd} * x + Wide{w.pe} * y + w.pf, den));
    return;
  }
  *f = (w.lx0 + w.lxi * i + w.lxj * j) >> w.lshift;
  *g = (w.ly0 + w.lyi * i + w.lyj * j) >> w.lshift;
}

void Mpeg4WarpChromaPosition(const Mpeg4WarpSpec& w, int ic, int jc, int64_t* f, int64_t* g) {
  if (w.points == 4) {
    using Wide = __int128;
    const Wide s = Wide{1} << w.accuracyShift;
    const Wide x = 4 * (ic - w.vop.x / 2) + 1, y = 4 * (jc - w.vop.y / 2) + 1;
    const Wide dwh = Wide{w.pD} * w.vop.width * w.vop.height;
    const Wide den = 4 * Wide{w.pg} * x + 4 * Wide{w.ph} * y + 8 * dwh;
    if (den == 0) {
      *f = int64_t{ic} << w.accuracyShift;
      *g = int64_t{jc} << w.accuracyShift;
      return;
    }
    const Wide common = (Wide{w.pg} * x + Wide{w.ph} * y + 2 * dwh) * s;
    *f = static_cast<int64_t>(
        divFloor<Wide>(2 * Wide{w.pa} * x + 2 * Wide{w.pb} * y + 4 * Wide{w.pc} - common, den));
    *g = static_cast<int64_t>(
        divFloor<Wide>(2 * Wide{w.pd} * x + 2 * Wide{w.pe} * y + 4 * Wide{w.pf} - common, den));
    return;
  }
  *f = (w.cx0 + w.cxi * ic + w.cxj * jc) >> w.cshift;
  *g = (w.cy0 + w.cyi * ic + w.cyj * jc) >> w.cshift;
}

void Mpeg4WarpLuma(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, const WarpRect& rect,
                   const Mpeg4WarpSpec& w) {
  const int shift = w.accuracyShift;
  for (int y = 0; y < rect.height; ++y, dst += dstStep) {
    const int j = rect.y + y;
    if (w.points == 4) {
      for (int x = 0; x < rect.width; ++x) {
        int64_t f, g;
        Mpeg4WarpLumaPosition(w, rect.x + x, j, &f, &g);
        dst[x] = interpolate(src, srcStep, w.sprite, f, g, shift, w.rounding);
      }
      continue;
    }
    // The numerators advance by a constant per sample along a row.
    int64_t nf = w.lx0 + w.lxi * rect.x + w.lxj * j;
    int64_t ng = w.ly0 + w.lyi * rect.x + w.lyj * j;
    for (int x = 0; x < rect.width; ++x, nf += w.lxi, ng += w.lyi)
      dst[x] =
          interpolate(src, srcStep, w.sprite, nf >> w.lshift, ng >> w.lshift, shift, w.rounding);
  }
}

void Mpeg4WarpChroma(const uint8_t* srcCb, int srcCbStep, const uint8_t* srcCr, int srcCrStep,
                     uint8_t* dstCb, int dstCbStep, uint8_t* dstCr, int dstCrStep,
                     const WarpRect& rect, const Mpeg4WarpSpec& w) {
  const int shift = w.accuracyShift;
  const WarpRect bounds = chromaOf(w.sprite);
  for (int y = 0; y < rect.height; ++y, dstCb += dstCbStep, dstCr += dstCrStep) {
    const int jc = rect.y + y;
    for (int x = 0; x < rect.width; ++x) {
      int64_t f, g;
      Mpeg4WarpChromaPosition(w, rect.x + x, jc, &f, &g);
      dstCb[x] = interpolate(srcCb, srcCbStep, bounds, f, g, shift, w.rounding);
      dstCr[x] = interpolate(srcCr, srcCrStep, bounds, f, g, shift, w.rounding);
    }
  }
}

void Mpeg4GlobalMv(const Mpeg4WarpSpec& w, int x, int y, int* mvx, int* mvy) {
  if (w.points == 0) {
    *mvx = *mvy = 0;
    return;
  }
  const int64_t s = int64_t{1} << w.accuracyShift;
  int64_t sx = 0, sy = 0;
  if (w.points < 4) {
    // The mean over the macroblock's samples of their warped positions, each
    // rounded to the nearest 1/s step as the prediction does (the rounding is
    // already in the forms then): that is the vector encoders predict from.
    const int64_t half = w.lshift && !w.nearestPositions ? int64_t{1} << (w.lshift - 1) : 0;
    for (int j = y; j < y + 16; ++j) {
      int64_t nf = w.lx0 + w.lxi * x + w.lxj * j + half;
      int64_t ng = w.ly0 + w.lyi * x + w.lyj * j + half;
      for (int i = x; i < x + 16; ++i, nf += w.lxi, ng += w.lyi) {
        sx += (nf >> w.lshift) - s * i;
        sy += (ng >> w.lshift) - s * j;
      }
    }
  } else {
    for (int j = y; j < y + 16; ++j) {
      for (int i = x; i < x + 16; ++i) {
        int64_t f, g;
        Mpeg4WarpLumaPosition(w, i, j, &f, &g);
        sx += f - s * i;
        sy += g - s * j;
      }
    }
  }
  // The mean displacement in half or quarter samples, to the nearest.
  const int64_t d = s * (w.quarter ? 64 : 128);
  const int64_t lo = -(int64_t{16} << w.fcode), hi = (int64_t{16} << w.fcode) - 1;
  *mvx = static_cast<int>(std::clamp(divRound(sx, d), lo, hi));
  *mvy = static_cast<int>(std::clamp(divRound(sy, d), lo, hi));
}

void Mpeg4SpriteBrightness(uint8_t* y, int step, int width, int height, int factor) {
  if (factor == 0) return;
  const int scale = 100 + factor;
  for (int r = 0; r < height; ++r, y += step)
    for (int c = 0; c < width; ++c)
      y[c] = static_cast<uint8_t>(std::clamp(y[c] * scale / 100, 0, 255));
}

}  // namespace visualdec
