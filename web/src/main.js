// The board's live page: one WebSocket (connection.js) feeds every view; the controls send
// commands the board applies at the board time they arrive.
import '@xterm/xterm/css/xterm.css';
import 'uplot/dist/uPlot.min.css';
import './style.css';
import { connect } from './connection.js';
import { boardView } from './board.js';
import { consoleView } from './console.js';
import { plotView } from './plot.js';
import { wireView } from './wire.js';

const $ = (id) => document.getElementById(id);
const kActionsShown = 200;

const send = connect(onFrame, (status) => { $('status').textContent = status; });
const board = boardView(send);
const terminal = consoleView(send);
const plot = plotView();
const wire = wireView();

$('pause').addEventListener('click', () => send({ type: 'pause' }));
$('run').addEventListener('click', () => send({ type: 'run' }));
$('step').addEventListener('click', () => send({ type: 'step' }));
$('speed').addEventListener('change', () => send({ type: 'speed', value: Number($('speed').value) }));

function describeAction(a) {
  const at = `${(a.t / 1e9).toFixed(3)} s`;
  switch (a.kind) {
    case 'temperature': return `${at}  temperature ${a.value} °C`;
    case 'plugged': return `${at}  sensor ${a.value ? 'plugged' : 'unplugged'}`;
    case 'button': return `${at}  B1 ${a.value ? 'pressed' : 'released'}`;
    case 'console': return `${at}  typed ${JSON.stringify(a.text)}`;
    default: return `${at}  ${a.kind}`;
  }
}

function showActions(actions, reset) {
  const list = $('actions');
  if (reset) list.replaceChildren();
  for (const a of actions) {
    const item = document.createElement('li');
    item.textContent = describeAction(a);
    list.append(item);
  }
  while (list.children.length > kActionsShown) list.firstElementChild.remove();
  if (actions.length) list.scrollTop = list.scrollHeight;
}

function onFrame(frame) {
  if (frame.type === 'error') { $('status').textContent = `refused: ${frame.message}`; return; }
  const reset = frame.type === 'full';
  $('board-time').textContent = (frame.time / 1e9).toFixed(3);
  $('rate').textContent = frame.rate.toFixed(2);
  $('pause').setAttribute('aria-pressed', String(frame.paused));
  $('run').setAttribute('aria-pressed', String(!frame.paused && !frame.ended));
  if (document.activeElement !== $('speed')) $('speed').value = String(frame.speed);
  if (frame.ended) $('status').textContent = `the board stopped: ${frame.ended}`;
  board(frame);
  terminal(frame.console, reset);
  plot(frame.temps, frame.readings, reset);
  wire(frame, reset);
  showActions(frame.actions, reset);
}
