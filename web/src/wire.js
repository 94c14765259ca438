// The 1-Wire line (PA2) and the console TX (PA9) as waveforms over the chosen window, the last
// 1-Wire transaction decoded beside them, and the window's VCD download.
const kKeepNs = 2e9;       // edges kept: the last 2 s of board time
const kMaxEdges = 20000;

class Track {
  constructor() { this.times = []; this.high = true; }
  reset() { this.times = []; }
  // Level before edge i: the line toggles at every edge.
  levelBefore(i) { return ((this.times.length - i) % 2 === 0) === this.high; }
  add(edges) {
    if (edges.gap) this.times = [];
    let t = edges.t0;
    for (const d of edges.d) { t += d; this.times.push(t); }
    this.high = edges.high;
    const now = this.times.length ? this.times[this.times.length - 1] : 0;
    let drop = 0;
    while (drop < this.times.length && (this.times.length - drop > kMaxEdges || now - this.times[drop] > kKeepNs)) drop++;
    if (drop) this.times.splice(0, drop);
  }
}

const hex = (b) => b.toString(16).toUpperCase().padStart(2, '0');

export function wireView() {
  const canvas = document.getElementById('wire');
  const select = document.getElementById('window');
  const link = document.getElementById('vcd');
  const decodedEl = document.getElementById('decoded');
  const tracks = { onewire: new Track(), tx: new Track() };
  let decoded = null;
  let now = 0;

  const span = () => {
    if (select.value !== 'tx') return [now - Number(select.value) * 1e6, now];
    if (!decoded) return [now - 5e6, now];
    const margin = Math.max((decoded.end - decoded.start) * 0.05, 20e3);
    return [decoded.start - margin, decoded.end + margin];
  };

  const draw = () => {
    const width = canvas.clientWidth || canvas.width;
    if (canvas.width !== width) canvas.width = width;
    const ctx = canvas.getContext('2d');
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    const [from, to] = span();
    const x = (t) => 80 + (canvas.width - 90) * (t - from) / Math.max(to - from, 1);
    const rows = [['1-Wire PA2', tracks.onewire, '#f0c040', 20], ['TX PA9', tracks.tx, '#4aa3ff', 80]];
    ctx.font = '12px monospace';
    for (const [name, track, color, top] of rows) {
      ctx.fillStyle = '#8d96a3';
      ctx.fillText(name, 4, top + 24);
      ctx.strokeStyle = color;
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      const y = (high) => (high ? top : top + 36);
      let i = track.times.findIndex((t) => t > from);
      if (i < 0) i = track.times.length;
      let level = i < track.times.length ? track.levelBefore(i) : track.high;
      ctx.moveTo(x(from), y(level));
      for (; i < track.times.length && track.times[i] <= to; i++) {
        const xe = x(track.times[i]);
        ctx.lineTo(xe, y(level));
        level = !level;
        ctx.lineTo(xe, y(level));
      }
      ctx.lineTo(x(to), y(level));
      ctx.stroke();
    }
    ctx.fillStyle = '#8d96a3';
    ctx.fillText(`${((to - from) / 1e6).toFixed(3)} ms`, canvas.width - 110, 134);
    const ms = Math.min(2000, Math.max(1, Math.ceil((now - from) / 1e6)));
    link.href = `/wire.vcd?ms=${ms}`;
  };

  const describe = (t) => {
    if (!t) return 'no 1-Wire transaction yet';
    const lines = [`at ${(t.start / 1e9).toFixed(6)} s, ${((t.end - t.start) / 1e3).toFixed(0)} µs`];
    lines.push(t.reset ? `reset, presence: ${t.presence ? 'yes' : 'no'}` : 'no reset');
    if (t.commands.length) lines.push(`commands: ${t.commands.join(', ')}`);
    lines.push(`bytes: ${t.bytes.map(hex).join(' ') || 'none'}${t.extra_bits ? ` (+${t.extra_bits} bits)` : ''}`);
    lines.push(`CRC: ${t.crc === null ? 'none read' : t.crc}`);
    return lines.join('\n');
  };
  select.addEventListener('change', draw);

  return (frame, reset) => {
    if (reset) { tracks.onewire.reset(); tracks.tx.reset(); decoded = null; }
    now = frame.time;
    tracks.onewire.add(frame.wire.onewire);
    tracks.tx.add(frame.wire.tx);
    if (frame.decoded) decoded = frame.decoded;
    if (frame.decoded || reset) decodedEl.textContent = describe(decoded);
    draw();
  };
}
