/* Settings of libvorbis's encoder that its public interface does not reach. Built
 * against the internal headers of the libvorbis source that generate.sh fetches; the
 * streams stay plain Ogg Vorbis for any decoder, only the encoder spends more bits.
 *
 * The lowest keys need it: at the top quality the encoder's masking curves still let
 * its noise between their harmonics (41 ... 200 Hz apart, about two bins of a long
 * block) rise to 35 ... 40 dB under the harmonics. */

#include <vorbis/vorbisenc.h>

#include "codec_internal.h"

#include "encodertuning.h"

/* The psychoacoustic bands are half octaves from 63 Hz: bands 0 ... 8 reach 1 kHz. */
static const int kLoweredBands = 9;

int samplegen_encode_setup(vorbis_info* info, int channels, long rate, float quality, float maskDropDb)
{
  codec_setup_info* setup;
  int i, curve, band;

  if (vorbis_encode_setup_vbr(info, channels, rate, quality) != 0 || vorbis_encode_setup_init(info) != 0)
    return -1;
  if (maskDropDb == 0.0f)
    return 0;

  /* Lowering the tone and noise masks lowers the floor the residue is quantised
   * against: every decibel is a decibel less noise, until the loudest residues pass
   * what the residue books can code (about 7000 floor steps), where it turns bad. Only
   * the bands up to 1 kHz, where the keys' strong harmonics lie: lowering them all
   * costs twice the bits for next to no gain (note 28: 198 kB for -81.1 dB against
   * 86 kB for -80.5 dB). */
  setup = info->codec_setup;
  for (i = 0; i < setup->psys; ++i)
  {
    vorbis_info_psy* psy = setup->psy_param[i];
    for (band = 0; band < kLoweredBands; ++band)
    {
      psy->toneatt[band] -= maskDropDb;
      for (curve = 0; curve < P_NOISECURVES; ++curve)
        psy->noiseoff[curve][band] -= maskDropDb;
    }
    psy->noisemaxsupp -= maskDropDb;
  }
  return 0;
}

void samplegen_plain_spectrum(vorbis_dsp_state* dsp)
{
  /* The encoder scales each spectral line by how far it stands above the noise mask
   * (by -9 ... +2 %), and that scale changes from block to block: a modulation noise
   * that lowered masks alone do not remove (note 28: -75.6 dB between harmonics with
   * it, -84.1 dB without, masks 30 dB down). */
  private_state* state = dsp->backend_state;
  codec_setup_info* setup = dsp->vi->codec_setup;
  int i;
  for (i = 0; i < setup->psys; ++i)
    state->psy[i].m_val = 0.0f;
}
