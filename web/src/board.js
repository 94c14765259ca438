// The drawn board: LEDs lit from their pins (brightness = the duty since the last frame), B1 held
// while the mouse or Space/Enter holds it, the sensor's temperature and plug.
const $ = (id) => document.getElementById(id);

export function boardView(send) {
  const b1 = $('b1');
  let held = false;
  const hold = (pressed) => {
    if (pressed === held) return;
    held = pressed;
    b1.setAttribute('aria-pressed', String(pressed));
    send({ type: 'button', pressed });
  };
  b1.addEventListener('pointerdown', (e) => { e.preventDefault(); b1.setPointerCapture(e.pointerId); hold(true); });
  b1.addEventListener('pointerup', () => hold(false));
  b1.addEventListener('pointercancel', () => hold(false));
  b1.addEventListener('keydown', (e) => {
    if ((e.key === ' ' || e.key === 'Enter') && !e.repeat) { e.preventDefault(); hold(true); }
  });
  b1.addEventListener('keyup', (e) => { if (e.key === ' ' || e.key === 'Enter') hold(false); });
  b1.addEventListener('blur', () => hold(false));

  const slider = $('temperature-slider');
  const number = $('temperature');
  const plugged = $('plugged');
  const setTemperature = (value) => {
    if (String(value).trim() === '') return;
    const celsius = Number(value);
    if (Number.isFinite(celsius) && celsius >= -55 && celsius <= 125) send({ type: 'temperature', value: celsius });
  };
  slider.addEventListener('input', () => { number.value = slider.value; });
  slider.addEventListener('change', () => setTemperature(slider.value));
  number.addEventListener('change', () => { slider.value = number.value; setTemperature(number.value); });
  plugged.addEventListener('change', () => send({ type: 'plugged', value: plugged.checked }));

  let shownTemperature = null;
  return (frame) => {
    for (const name of ['LD3', 'LD4']) {
      const led = frame.leds[name];
      const id = name.toLowerCase();
      $(`${id}-glow`).setAttribute('opacity', String(Math.max(led.duty, led.lit ? 0.15 : 0)));
      $(id).setAttribute('aria-label', `${name} ${led.lit ? 'on' : 'off'}`);
    }
    if (!held) b1.setAttribute('aria-pressed', String(frame.b1));
    // The fields follow the board only when its temperature changes, and never while the user is
    // in one of them (a profile changes it every frame and would overwrite the typing).
    const editing = document.activeElement === number || document.activeElement === slider;
    if (frame.temperature !== shownTemperature && !editing) {
      shownTemperature = frame.temperature;
      number.value = String(frame.temperature);
      slider.value = String(frame.temperature);
    }
    plugged.checked = frame.plugged;
    $('sensor').classList.toggle('unplugged', !frame.plugged);
    $('sensor-reading').textContent = frame.plugged ? `${frame.temperature} °C` : 'unplugged';
  };
}
