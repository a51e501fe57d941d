// The console theme against reference implementations: every palette colour converted back to
// 8-bit RGB by color-convert equals the colour the theme names, and the easing curves agree with
// bezier-easing. The theme's values come from the console_theme_dump program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import convert from 'color-convert';
import BezierEasing from 'bezier-easing';

const dump = JSON.parse(execFileSync(process.env.KOVRA_CONSOLE_THEME_DUMP, { encoding: 'utf8' }));

// name -> [hex RGB, alpha]; the tones are given in HSL.
const HEX = {
  navy_950: ['070B14', 1], navy_900: ['0A1020', 1], navy_850: ['0E1626', 1], navy_800: ['121C30', 1],
  navy_700: ['182440', 1], navy_600: ['1F2F52', 1], navy_500: ['2B3E66', 1], slate_500: ['4D6690', 1],
  slate_400: ['7D93B8', 1], slate_300: ['A9BCDC', 1], slate_200: ['D6E4FF', 1], slate_100: ['EEF5FF', 1],
  blue_950: ['0F1F44', 1], blue_900: ['173064', 1], blue_700: ['1F4AA8', 1], blue_500: ['2C7BFF', 1],
  blue_400: ['4F9DFF', 1], sky_400: ['7CC4FF', 1], sky_300: ['8FD0FF', 1], blue_200: ['B9DCFF', 1],
  blue_100: ['DCEDFF', 1], bg: ['070B14', 1], bg_deep: ['0A1020', 1], surface: ['0E1626', 1],
  surface_raised: ['121C30', 1], surface_hover: ['182440', 1], tint_faint: ['78AAFF', 0.07], tint_deep: ['173064', 1],
  overlay: ['040812', 0.62], tint_soft: ['78AAFF', 0.10], border: ['78AAFF', 0.18], border_strong: ['60AAFF', 0.38],
  focus: ['4F9DFF', 1], surface_active: ['1F2F52', 1], text: ['D6E4FF', 1], text_strong: ['EEF5FF', 1],
  text_soft: ['D6E4FF', 0.78], text_muted: ['7D93B8', 1], text_faint: ['4D6690', 1], link: ['7FB6FF', 1],
  on_primary: ['FFFFFF', 1], neutral: ['79818C', 1], accent: ['7CC4FF', 1], primary: ['2C7BFF', 1],
  primary_hover: ['4F9DFF', 1], primary_active: ['1F4AA8', 1], primary_soft: ['2C7BFF', 0.16],
  primary_border: ['2C7BFF', 0.28], success: ['3DDC84', 1], success_soft: ['3DDC84', 0.16],
  success_border: ['3DDC84', 0.40], success_text: ['8FE8B4', 1], success_bg: ['122A1D', 1], success_600: ['179C58', 1],
  success_500: ['1FB86A', 1], success_300: ['5EEAA0', 1], success_950: ['06281A', 1], danger: ['FF5C6C', 1],
  danger_dim: ['8F2F38', 1], danger_soft: ['FF5C6C', 0.16], danger_border: ['FF5C6C', 0.42], danger_text: ['FF9AA4', 1],
  danger_bg: ['2A1420', 1], danger_600: ['D9404F', 1], danger_400: ['FF7A87', 1], warning: ['FFB545', 1],
  warning_soft: ['FFB545', 0.16], warning_text: ['FFD08A', 1], warning_bg: ['2A2210', 1], warning_600: ['B8842E', 1],
  selection: ['2C7BFF', 56 / 255], bg_alt: ['0A1020', 1],
};
const TONES = {
  blue: [223, 45, 24, 32, 70, 90], violet: [252, 45, 24, 32, 70, 90], teal: [168, 45, 22, 30, 70, 88],
  pink: [328, 42, 26, 34, 70, 90], amber: [41, 45, 24, 32, 75, 88], sky: [203, 48, 24, 32, 70, 90],
  orange: [22, 45, 24, 32, 70, 90], green: [135, 38, 22, 30, 65, 88], purple: [270, 42, 26, 34, 70, 90],
  red: [354, 42, 26, 34, 70, 90],
};

test('the palette holds 102 colours, each the 8-bit colour it names', () => {
  assert.equal(dump.palette.length, 102);
  const seen = new Set();
  for (const { name, h, s, l, a } of dump.palette) {
    seen.add(name);
    const rgb = convert.hsl.rgb.raw([h * 360, s * 100, l * 100]).map(Math.round);
    const tone = /^tones\.(\w+)\.(bg|border|fg)$/.exec(name);
    let expected;
    if (tone) {
      const [hue, sat, bgL, borderL, fgS, fgL] = TONES[tone[1]];
      const hsl = { bg: [hue, sat, bgL], border: [hue, sat, borderL], fg: [hue, fgS, fgL] }[tone[2]];
      expected = convert.hsl.rgb.raw(hsl).map(Math.round);
      assert.ok(Math.abs(a - 1) < 1e-6, name);
    } else {
      assert.ok(HEX[name], `unexpected colour ${name}`);
      expected = convert.hex.rgb(HEX[name][0]);
      assert.ok(Math.abs(a - HEX[name][1]) < 1e-6, `${name} alpha ${a}`);
    }
    assert.deepEqual(rgb, expected, name);
  }
  assert.equal(seen.size, 102);
});

test('easing agrees with bezier-easing within 1e-4', () => {
  assert.ok(dump.ease.length > 100);
  for (const { curve, x, y } of dump.ease) {
    const reference = BezierEasing(...curve)(Math.min(1, Math.max(0, x)));
    assert.ok(Math.abs(reference - y) < 1e-4, `${curve} at ${x}: ${y} against ${reference}`);
  }
});
