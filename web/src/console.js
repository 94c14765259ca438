// The board's console: an xterm.js terminal (typing goes to the board's USART1 RX) and a hidden
// mirror of its last lines in the accessibility tree, for screen readers and tests.
import { Terminal } from '@xterm/xterm';

const kMirrorLines = 200;
const kMaxSend = 256;  // bytes a console message may carry

export function consoleView(send) {
  const term = new Terminal({ convertEol: false, scrollback: 1000, fontSize: 13, cols: 80, rows: 18,
                              theme: { background: '#101318' } });
  term.open(document.getElementById('terminal'));
  const encoder = new TextEncoder();
  term.onData((data) => {
    // Split by characters so that no message cuts a UTF-8 sequence or exceeds the size taken.
    let chunk = '';
    for (const ch of data) {
      if (encoder.encode(chunk + ch).length > kMaxSend) { send({ type: 'console', text: chunk }); chunk = ''; }
      chunk += ch;
    }
    if (chunk) send({ type: 'console', text: chunk });
  });

  const mirror = document.getElementById('console-text');
  let lines = [''];
  const render = () => { mirror.textContent = lines.join('\n'); };

  return (text, reset) => {
    if (reset) { term.reset(); lines = ['']; }
    if (!text) { if (reset) render(); return; }
    term.write(text);
    const parts = text.replace(/\r/g, '').split('\n');
    lines[lines.length - 1] += parts[0];
    for (let i = 1; i < parts.length; i++) lines.push(parts[i]);
    if (lines.length > kMirrorLines) lines = lines.slice(lines.length - kMirrorLines);
    render();
  };
}
